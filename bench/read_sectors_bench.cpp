// ReadSectors in the scan's 8 MiB pieces over a whole image against `dd iflag=direct
// bs=8M` on the same file; prints both rates and their ratio (ours / dd's).
//
//   read_sectors_bench [IMAGE] [ROUNDS]
//
// Without IMAGE a 1 GiB file of non-repeating bytes is made in the current folder (and
// removed afterwards). Each round times both readers once; the best round of each counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/units.h"
#include "bench_support.h"
#include "device/sector_reader.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using salvor::bench::Clock;
using salvor::bench::MakeImage;
using salvor::bench::TimeDd;

constexpr uint64_t kImageBytes = uint64_t{1} << 30;

// Seconds for ReadSectors of the whole image in scan-sized pieces; < 0 on a failed read.
double TimeReadSectors(const fs::path& image) {
  salvor::DiskHandle handle;
  if (!salvor::OpenDevice(handle, salvor::platform::FromNativePath(image.string()))) return -1;
  const uint64_t sectors = handle.byte_length / salvor::kSectorSize;
  const size_t bytes = size_t{salvor::kScanReadSectors} * salvor::kSectorSize;
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(
      static_cast<uint8_t*>(std::aligned_alloc(4096, bytes)), &std::free);
  const auto start = Clock::now();
  for (uint64_t lba = 0; lba < sectors; lba += salvor::kScanReadSectors) {
    if (!salvor::ReadSectors(handle, lba, salvor::kScanReadSectors, buffer.get())) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path image = argc > 1 ? fs::path(argv[1]) : fs::path("read_sectors_bench.img");
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool made = argc <= 1;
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
  const double mib = static_cast<double>(size) / (1 << 20);
  double ours = 1e30, dd = 1e30;
  std::vector<double> ratios;  // per round: the two readers ran back to back
  for (int i = 0; i < rounds; ++i) {
    const double a = TimeReadSectors(image);
    const double b = TimeDd(image);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a read failed (%s)\n", a < 0 ? "ReadSectors" : "dd");
      if (made) fs::remove(image);
      return 1;
    }
    std::printf("round %d: ReadSectors %.1f MiB/s, dd %.1f MiB/s\n", i + 1, mib / a, mib / b);
    ratios.push_back(b / a);
    ours = std::min(ours, a);
    dd = std::min(dd, b);
  }
  std::printf("image %s, %.0f MiB, best of %d\n", image.c_str(), mib, rounds);
  std::printf("ReadSectors 8 MiB pieces: %.1f MiB/s\n", mib / ours);
  std::printf("dd iflag=direct bs=8M:    %.1f MiB/s\n", mib / dd);
  std::printf("ratio (ReadSectors / dd): %.3f best against best\n", dd / ours);
  std::sort(ratios.begin(), ratios.end());
  std::printf("ratio (ReadSectors / dd): %.3f median of the rounds\n", ratios[ratios.size() / 2]);
  if (made) fs::remove(image);
  return 0;
}
