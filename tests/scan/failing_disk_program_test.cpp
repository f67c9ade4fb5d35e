// `salvor scan` and `salvor recover` on an image that fails to read at chosen sectors, as
// a failing disk does: a small bad spot costs the files whose records it holds, not the
// volume, and every readable file still comes back whole.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "support/corpus_manifest.h"
#include "support/fault_mount.h"
#include "support/program_run.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;

// salvor's standard and error output together.
std::string RunSalvor(const std::string& args, int& status) {
  return test::CommandOutput(test::SalvorCommand(args) + " 2>&1", &status);
}

struct Scanned {
  int status = -1;
  std::string text;
  std::set<uint64_t> volumes;  // partition starts
  int files = 0;
  int volume_files = 0;  // of them, files listed by a file system rather than carved
};

Scanned Scan(const fs::path& image) {
  Scanned out;
  out.text = RunSalvor("scan --json '" + image.string() + "'", out.status);
  std::istringstream lines(out.text);
  std::set<std::string> volume_slots;
  for (std::string line; std::getline(lines, line);) {
    const auto object = nlohmann::json::parse(line, nullptr, false);
    if (!object.is_object()) continue;
    if (object.value("partition", false)) {
      if (object.value("files", 0) > 0) out.volumes.insert(object["start"].get<uint64_t>());
      if (!object.value("fs", std::string()).empty())
        volume_slots.insert(object.value("slot", std::string()));
    } else if (object.value("kind", "") == "file") {
      ++out.files;
      out.volume_files += volume_slots.count(object.value("slot", std::string())) != 0;
    }
  }
  return out;
}

// The SHA-256 of every file below `dir`, as a multiset.
std::multiset<std::string> Hashes(const fs::path& dir) {
  std::multiset<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out.insert(test::Sha256File(entry.path()));
  return out;
}

TEST(FailingDiskProgram, BadSectorsCostOnlyWhatTheyHold) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  const auto image = test::UnpackCorpusImage("generated/ntfs-deleted.img.gz", dir.path());
  ASSERT_TRUE(image);
  test::UnchangedGuard unchanged(*image);
  const auto manifest = test::LoadCorpusManifest("generated/ntfs-deleted.json");
  const uint64_t start = manifest["partitions"][0]["start_lba"].get<uint64_t>();

  // Where the MFT lies: records 64 to 71 hold user files and folders.
  std::array<uint8_t, 512> boot{};
  {
    std::ifstream in(*image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start * 512));
    in.read(reinterpret_cast<char*>(boot.data()), boot.size());
  }
  uint64_t mft_lcn = 0;
  for (int i = 7; i >= 0; --i) mft_lcn = mft_lcn << 8 | boot[0x30 + i];
  const uint64_t records = start + mft_lcn * boot[0x0D] + 64 * 2;

  const Scanned clean = Scan(*image);
  ASSERT_EQ(clean.status, 0) << clean.text;
  ASSERT_GT(clean.volume_files, 40);
  int status = -1;
  fs::create_directory(dir / "clean");
  RunSalvor("recover --to '" + (dir / "clean").string() + "' '" + image->string() + "'", status);
  const auto clean_hashes = Hashes(dir / "clean");

  struct Case {
    const char* name;
    std::string bad;
    int files_lost;      // at most: the files whose records are unreadable
    const char* amount;  // as the warning names it (files are read by 4 KiB pages)
  };
  const Case cases[] = {
      {"8 KiB of bad sectors in the MFT",
       std::to_string(records) + "-" + std::to_string(records + 15), 8, "8.00(KB)"},
      {"one bad sector in every 2 MiB", "every:4096:0", 0, "256.00(KB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultMount mount(*image, c.bad);
    if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
    const Scanned found = Scan(mount.File());
    EXPECT_EQ(found.status, 0) << found.text;
    EXPECT_EQ(found.volumes.count(start), 1u) << found.text;
    EXPECT_GE(found.volume_files, clean.volume_files - c.files_lost);
    EXPECT_NE(found.text.find(c.amount), std::string::npos) << found.text;

    const fs::path to = dir / "out";
    fs::remove_all(to);
    fs::create_directory(to);
    RunSalvor("recover --to '" + to.string() + "' '" + mount.File().string() + "'", status);
    const auto hashes = Hashes(to);
    EXPECT_EQ(static_cast<int>(hashes.size()), found.files);
    // Every file of the volume but those whose data meets a bad sector comes back exactly
    // (carved files that run over a bad sector may differ, and are not counted on).
    int whole = 0;
    for (const auto& h : hashes) whole += clean_hashes.count(h) != 0;
    EXPECT_GE(whole, found.volume_files - 1);
  }
}

}  // namespace
}  // namespace salvor
