// A camera clip stored as a sparse file on NTFS (written by ntfs-3g with a hole in it):
// `salvor cat` gives its bytes with the hole as zeros, and `salvor thumbnails` gets its
// first picture from the media player reading through the file's extents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/program_run.h"
#include "support/test_support.h"

namespace salvor::test {
namespace {

namespace fs = std::filesystem;

TEST(SparseNtfsVideo, PlaysAndReadsThroughItsExtents) {
  for (const char* tool : {"mkntfs", "ntfs-3g", "truncate", "dd", "gzip"})
    if (!ToolAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "no FUSE mounts here";
  TempDir tmp;
  const fs::path image = tmp / "ntfs.img", clip = tmp / "clip.m2ts", mnt = tmp / "mnt";
  ASSERT_EQ(RunCommand("gzip -dc '" SALVOR_TEST_DATA_DIR "/mts/clip1.m2ts.gz' > " + Quote(clip)),
            0);
  ASSERT_EQ(RunCommand("truncate -s 48M " + Quote(image) + " && mkntfs -q -F -Q " + Quote(image) +
                       " >/dev/null 2>&1"),
            0);
  fs::create_directories(mnt);
  ASSERT_EQ(RunCommand("ntfs-3g " + Quote(image) + " " + Quote(mnt) + " >/dev/null 2>&1"), 0);
  // 256 KiB of data, a 256 KiB hole, then the rest of the clip.
  const int written = RunCommand("dd if=" + Quote(clip) + " of=" + Quote(mnt / "00001.MTS") +
                                 " bs=64k count=4 2>/dev/null && dd if=" + Quote(clip) +
                                 " of=" + Quote(mnt / "00001.MTS") +
                                 " bs=64k skip=8 seek=8 conv=notrunc 2>/dev/null");
  RunCommand("umount " + Quote(mnt));
  ASSERT_EQ(written, 0);
  std::string expected = ReadFile(clip);
  std::fill(expected.begin() + 0x40000, expected.begin() + 0x80000, '\0');

  UnchangedGuard unchanged(image);
  int status = -1;
  const auto items = JsonItems(RunSalvor("scan --mode deleted --json " + Quote(image), &status));
  ASSERT_EQ(status, 0);
  const nlohmann::json* item = ItemByPath(items, "00001.MTS");
  ASSERT_TRUE(item);
  // The hole has no sectors: the data lies in two separate extents.
  ASSERT_GE((*item)["extents"].size(), 2u);
  uint64_t on_disk = 0;
  for (const auto& extent : (*item)["extents"]) on_disk += extent[1].get<uint64_t>() * 512;
  EXPECT_LE(on_disk, expected.size() - 0x40000 + 4096);

  EXPECT_EQ(RunSalvor("cat --mode deleted " + Quote(image) + " 00001.MTS", &status), expected);
  EXPECT_EQ(status, 0);

  const fs::path out = tmp / "thumbs";
  fs::create_directories(out);
  const std::string log = (tmp / "log").string();
  const std::string names = CommandOutput(
      SalvorCommand("thumbnails --mode deleted --to " + Quote(out) + " " + Quote(image)) + " 2>" +
          log,
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(ReadFile(log).find("1 of 1 videos"), std::string::npos) << ReadFile(log);
  EXPECT_NE(names.find("00001.MTS.png"), std::string::npos) << names;
}

}  // namespace
}  // namespace salvor::test
