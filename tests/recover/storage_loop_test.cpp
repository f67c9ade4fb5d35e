// The "not onto the scanned storage" refusal on real block devices: a loop disk with two
// partitions, the first holding a mounted file system with the target folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/texts.h"
#include "platform/platform.h"
#include "recover/recover_fixture.h"
#include "recover/save_folder.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;

std::string Output(const std::string& command, const fs::path& file) {
  if (RunCommand("{ " + command + "; } > '" + file.string() + "' 2>&1") < 0) return {};
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class MountedLoopDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"losetup", "sfdisk", "mkntfs", "ntfs-3g", "partx"})
      if (!test::ToolAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
    image_ = tmp_ / "disk.img";
    ASSERT_EQ(RunCommand("truncate -s 64M '" + image_.string() + "'"), 0);
    ASSERT_EQ(RunCommand("printf 'label: dos\\nstart=2048, size=40960, type=7\\nstart=43008, "
                         "type=7\\n' | sfdisk -q '" +
                         image_.string() + "' >/dev/null 2>&1"),
              0);
    std::string loop = Output("losetup -f --show -P '" + image_.string() + "'", tmp_ / "loop");
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == ' ')) loop.pop_back();
    if (loop.rfind("/dev/loop", 0) != 0) GTEST_SKIP() << "cannot attach a loop device here";
    loop_ = loop;
    RunCommand("partx -a " + loop_ + " >/dev/null 2>&1");
    ASSERT_EQ(RunCommand("mkntfs -F -Q -q " + loop_ + "p1 >/dev/null 2>&1"), 0);
    mount_ = tmp_ / "mnt";
    fs::create_directory(mount_);
    if (RunCommand("ntfs-3g " + loop_ + "p1 '" + mount_.string() + "' >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "cannot mount here";
    mounted_ = true;
    fs::create_directories(mount_ / "out" / "deeper");
    test::InstallRecoverTables();
  }
  void TearDown() override {
    if (mounted_) RunCommand("umount '" + mount_.string() + "' >/dev/null 2>&1");
    if (!loop_.empty()) RunCommand("losetup -d " + loop_ + " >/dev/null 2>&1");
  }

  PartInfo Record(const std::string& device, uint64_t start, uint64_t count) {
    PartInfo record;
    record.device_path = platform::FromNativePath(device);
    record.start_lba = start;
    record.sector_count = count;
    return record;
  }

  test::TempDir tmp_;
  fs::path image_, mount_;
  std::string loop_;
  bool mounted_ = false;
};

TEST_F(MountedLoopDisk, FoldersOnTheScannedStretchAreRefused) {
  const std::u16string folder = platform::FromNativePath((mount_ / "out" / "deeper").string());
  const struct {
    PartInfo record;
    bool refused;
  } cases[] = {
      {Record(loop_, 0, 131072), true},        // the whole disk
      {Record(loop_, 2048 + 100, 8), true},    // a region inside the mounted partition
      {Record(loop_, 43008, 88064), false},    // the other partition, read through the disk
      {Record(loop_ + "p1", 0, 40960), true},  // the mounted volume itself
      {Record(loop_ + "p2", 0, 88064), false},
      {Record(image_.string(), 0, 131072), true},  // the image behind the loop disk
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FolderOnScannedStorage(folder, c.record), c.refused)
        << platform::ToNativePath(c.record.device_path) << " " << c.record.start_lba;
    EXPECT_EQ(CheckSaveFolder(folder, c.record, 0).empty(), !c.refused);
  }
  // A folder on another file system is fine for all of them.
  const std::u16string elsewhere = platform::FromNativePath(tmp_.path().string());
  for (const auto& c : cases) EXPECT_FALSE(FolderOnScannedStorage(elsewhere, c.record));
}

TEST_F(MountedLoopDisk, TheCommandRefusesToRecoverAVolumeIntoItself) {
  const std::string salvor = std::string(SALVOR_RUNTIME_DIR) + "/salvor";
  // A runtime folder of its own, so that no other salvor holds the instance lock.
  const fs::path runtime = tmp_ / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string out =
      Output("XDG_RUNTIME_DIR='" + runtime.string() + "' " + salvor + " recover --to '" +
                 (mount_ / "out").string() + "' " + loop_ + "p1; echo \"exit=$?\"",
             tmp_ / "run");
  EXPECT_NE(out.find(platform::ToNativePath(GetText(u"SaveDirInRecoverPart"))), std::string::npos)
      << out;
  EXPECT_NE(out.find("exit=1"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_empty(mount_ / "out" / "deeper"));
  EXPECT_FALSE(fs::exists(mount_ / "out" / "Recovered"));
}

}  // namespace
}  // namespace salvor
