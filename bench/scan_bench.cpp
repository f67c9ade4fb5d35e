// A whole scan of an image against `dd iflag=direct bs=8M` on the same file; prints both
// rates and their ratio (scan / dd).
//
//   scan_bench [--classify] [IMAGE [ROUNDS]]
//
// Plain, the blocks are read and handed over with no per-sector handlers (the pipeline's
// own cost). With --classify the program starts as the command line does, so every sector
// also goes through the structure classification of a deep scan.
//
// Without IMAGE a 2 GiB file of non-repeating bytes is made in /tmp (and removed
// afterwards). The scan is timed from StartScan until every block has been read and
// examined (the moment the end-of-scan processing is announced), and to the threads' end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/scan_wiring.h"
#include "app/startup.h"
#include "base/host.h"
#include "bench_support.h"
#include "platform/platform.h"
#include "results/result_set.h"
#include "scan/pipeline.h"
#include "scan/scan_request.h"

namespace {

namespace fs = std::filesystem;
using salvor::bench::Clock;
using salvor::bench::MakeImage;
using salvor::bench::TimeDd;

constexpr uint64_t kImageBytes = uint64_t{2} << 30;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Notes when the end-of-scan processing starts: everything has been read and examined.
class BenchHost : public salvor::Host {
 public:
  std::atomic<int64_t> examined_at{0};
  bool MessageDialog(const std::u16string&, const std::u16string&, const std::u16string&) override {
    return false;
  }
  void ShowMessage(const std::u16string&) override {}
  void EndProcessingStarts() override {
    examined_at.store(Clock::now().time_since_epoch().count());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool classify = argc > 1 && std::string(argv[1]) == "--classify";
  if (classify) {
    --argc;
    ++argv;
  }
  const fs::path image = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp/scan_bench.img");
  const bool made = argc <= 1;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  salvor::app::Application application;
  if (classify) {
    std::u16string message;
    if (application.Start({}, message) != salvor::app::StartupStatus::kOk) {
      std::fprintf(stderr, "start-up failed: the resource pack must lie beside the program\n");
      return 1;
    }
  }
  if (made && !MakeImage(image, kImageBytes)) {
    std::fprintf(stderr, "cannot write %s\n", image.c_str());
    return 1;
  }
  std::error_code ec;
  const uint64_t size = fs::file_size(image, ec);
  if (ec || size == 0) {
    std::fprintf(stderr, "cannot read %s\n", image.c_str());
    return 1;
  }
  BenchHost host;
  salvor::InstallHost(&host);
  const double mib = static_cast<double>(size) / (1 << 20);
  // One result set for every round, as a front end keeps one between its scans.
  salvor::ResultSet results;
  salvor::app::ConnectViews(results);
  salvor::NextScanSettings settings;

  // dd and the scan take turns, so that a busy moment of the machine falls on both alike;
  // the medians are compared.
  std::vector<double> dd_times, examined_times, end_times;
  for (int round = 0; round < rounds; ++round) {
    const double dd = TimeDd(image);
    host.examined_at.store(0);
    const auto start = Clock::now();
    std::shared_ptr<salvor::ScanSession> session;
    if (dd < 0 || salvor::StartScan(
                      salvor::kModeDeep,
                      salvor::ScanTarget::Image(salvor::platform::FromNativePath(image.string())),
                      results, settings, salvor::app::FrontEndScanServices(),
                      session) != salvor::StartScanResult::kStarted) {
      std::fprintf(stderr, "dd failed or the scan did not start\n");
      if (made) fs::remove(image);
      return 1;
    }
    while (session->Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    session->Join();
    const auto end = Clock::now();
    if (!session || session->progress.examined != session->progress.total) {
      std::fprintf(stderr, "a read failed or the scan did not examine every block\n");
      if (made) fs::remove(image);
      return 1;
    }
    dd_times.push_back(dd);
    end_times.push_back(std::chrono::duration<double>(end - start).count());
    examined_times.push_back(
        std::chrono::duration<double>(Clock::time_point(Clock::duration(host.examined_at.load())) -
                                      start)
            .count());
  }
  salvor::InstallHost(nullptr);
  const double dd = Median(dd_times), examined = Median(examined_times), to_end = Median(end_times);
  std::printf("image %s, %.0f MiB, %s, median of %d rounds\n", image.c_str(), mib,
              classify ? "sectors classified" : "no per-sector handlers", rounds);
  std::printf("dd iflag=direct bs=8M:          %.1f MiB/s (%.2f s)\n", mib / dd, dd);
  std::printf("scan, read and examined:        %.1f MiB/s (%.2f s)\n", mib / examined, examined);
  std::printf("scan, to the threads' end:      %.1f MiB/s (%.2f s)\n", mib / to_end, to_end);
  std::printf("ratio (scan / dd): %.3f read and examined, %.3f to the end\n", dd / examined,
              dd / to_end);
  if (made) fs::remove(image);
  return 0;
}
