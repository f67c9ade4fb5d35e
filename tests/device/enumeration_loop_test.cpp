// Enumeration over loop devices the test attaches, with file systems mounted read-only
// through FUSE. Needs root, util-linux, dosfstools, exfatprogs, exfat-fuse and ntfs-3g;
// skips with a message where any of it is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "device/enumeration.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using namespace test;

// ---- Real block devices ------------------------------------------------------------------

// Loop devices over images the test makes, with file systems mounted read-only through
// FUSE, so that the enumeration meets what it meets on a real machine.
class LoopDevices {
 public:
  // Unmounts in the reverse order of mounting, trying umount first and fusermount -u for the FUSE
  // case. Only then does it detach the loop devices, so none is still in use. All output and exit
  // codes are discarded, so cleanup cannot fail the test.
  ~LoopDevices() {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      RunCommand("umount '" + *it + "' >/dev/null 2>&1 || fusermount -u '" + *it +
                 "' >/dev/null 2>&1");
    for (const auto& loop : loops_) RunCommand("losetup -d " + loop + " >/dev/null 2>&1");
  }
  // Attaches `image` (read-only unless asked) and makes its partitions appear; "" on failure.
  std::string Attach(const std::filesystem::path& image, bool writable = false) {
    // losetup --show prints the device it picked; that line goes to a file beside the image
    // (table.img.loop) and is read back below.
    const std::filesystem::path out = image.string() + ".loop";
    // The trailing space keeps the command well formed when the flag is left out.
    const std::string flags = writable ? "" : "-r ";
    if (RunCommand("losetup " + flags + "-f --show " + image.string() + " > " + out.string() +
                   " 2>/dev/null") != 0)
      return {};
    std::ifstream in(out);
    std::string loop;
    std::getline(in, loop);
    // An empty first line means losetup printed no device name.
    if (loop.empty()) return {};
    // Recorded before partx runs, so the destructor detaches the device even if partx fails.
    loops_.push_back(loop);
    // partx -a adds the partition nodes (loopNp1, loopNp2) for the image's table; its failure is
    // ignored here and shows up later as a missing p2 node.
    RunCommand("partx -a " + loop + " >/dev/null 2>&1");
    return loop;
  }
  // Detaches at once and drops the device from loops_, so the destructor does not detach it a
  // second time.
  void Detach(const std::string& loop) {
    RunCommand("losetup -d " + loop + " >/dev/null 2>&1");
    loops_.erase(std::remove(loops_.begin(), loops_.end(), loop), loops_.end());
  }
  bool Mount(const std::string& command, const std::string& dir) {
    // The directory is recorded only when the mount command succeeds, so the destructor unmounts
    // only what was mounted.
    if (RunCommand(command + " >/dev/null 2>&1") != 0) return false;
    mounts_.push_back(dir);
    return true;
  }

 private:
  // Loop device paths, in attach order.
  std::vector<std::string> loops_;
  // Mount directories, in mount order; undone in reverse.
  std::vector<std::string> mounts_;
};

TEST(EnumerationOnLoopDevices, ListsTheLoopDiskItsPartitionsAndMountedVolumes) {
  // Any one missing tool skips the whole test.
  for (const char* tool : {"losetup", "partx", "sfdisk", "mkfs.vfat", "mkfs.exfat",
                           "mount.exfat-fuse", "mkntfs", "ntfs-3g"})
    if (!ToolAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
  TempDir dir;
  const auto image = dir / "table.img";
  const auto bare = dir / "ntfs.img";
  // Table image: FAT32 at 2048 (64 MiB), a 60 MiB hole, exFAT at 256000 (64 MiB). Bare
  // image: NTFS over the whole device, no table.
  {
    // This set is destroyed at the end of the block, so the writable attachment is gone before the
    // guards below take their view of the images.
    LoopDevices making;
    std::ofstream(image).close();
    // 389120 sectors of 512 bytes. The second partition ends at 256000 + 131072 = 387072, leaving
    // 2048 sectors after it.
    std::filesystem::resize_file(image, 389120ull * 512);
    std::ofstream(bare).close();
    // 80 MiB, which is 163840 sectors, the count checked for the bare disk below.
    std::filesystem::resize_file(bare, 80ull << 20);
    // Two MBR entries of 131072 sectors (64 MiB) each, with types c and 7. The space between them
    // runs from 2048 + 131072 = 133120 to 256000, which is 122880 sectors (60 MiB).
    if (RunCommand("printf 'label: dos\\nstart=2048, size=131072, type=c\\nstart=256000, "
                   "size=131072, type=7\\n' | sfdisk -q " +
                   image.string() + " >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "sfdisk could not write the table";
    // Attached writable so that mkfs can format the partition nodes.
    const std::string loop = making.Attach(image, true);
    if (loop.empty()) GTEST_SKIP() << "losetup cannot attach loop devices here (needs root)";
    // p2 is the last partition node; without it the kernel did not expose the table here.
    if (!std::filesystem::exists(loop + "p2"))
      GTEST_SKIP() << "partitions of loop devices do not appear here";
    ASSERT_EQ(RunCommand("mkfs.vfat -F 32 -n TESTFAT " + loop + "p1 >/dev/null 2>&1"), 0);
    ASSERT_EQ(RunCommand("mkfs.exfat -L EXLABEL " + loop + "p2 >/dev/null 2>&1"), 0);
    // The NTFS image is formatted as a plain file, without a loop device.
    ASSERT_EQ(RunCommand("mkntfs -F -Q -q -L NTFSVOL " + bare.string() + " >/dev/null 2>&1"), 0);
  }
  // Attached read-only and mounted read-only: the enumeration must leave both unchanged.
  UnchangedGuard image_unchanged(image);
  UnchangedGuard bare_unchanged(bare);
  // Declared after the guards, so it is destroyed first: unmounting and detaching finish before
  // the guards check the images.
  LoopDevices loops;
  // Both images are attached read-only this time.
  const std::string loop = loops.Attach(image);
  const std::string bare_loop = loops.Attach(bare);
  ASSERT_FALSE(loop.empty());
  ASSERT_FALSE(bare_loop.empty());
  // A space in the mount point: the mount table writes it as an escape.
  const auto exfat_dir = dir / "ex fat";
  const auto ntfs_dir = dir / "ntfs";
  std::filesystem::create_directory(exfat_dir);
  std::filesystem::create_directory(ntfs_dir);
  // The exFAT directory is quoted because of its space. If either mount fails, the test skips, and
  // any mount that did succeed is still undone by the destructor.
  if (!loops.Mount("mount.exfat-fuse -o ro " + loop + "p2 '" + exfat_dir.string() + "'",
                   exfat_dir.string()) ||
      !loops.Mount("ntfs-3g -o ro " + bare_loop + " " + ntfs_dir.string(), ntfs_dir.string()))
    GTEST_SKIP() << "FUSE mounts are not possible here";

  EnumerationOptions options;
  options.deep_recovery = false;
  std::vector<PartInfo> list;
  DeviceEnumerator enumerator;
  ASSERT_TRUE(enumerator.Enumerate(0, list, {}, options));
  // The shared pointer keeps these lists alive while they are checked.
  const std::shared_ptr<const DeviceLists> lists = enumerator.Lists();

  const std::u16string disk_path = Utf8ToUtf16(loop);
  const std::u16string bare_path = Utf8ToUtf16(bare_loop);
  const auto& disks = lists->disks;
  const auto& parts = lists->partitions;
  // Linear search by device path; null when the disk is absent.
  auto find_disk = [&](const std::u16string& path) -> const PartInfo* {
    for (const auto& d : disks)
      if (d.device_path == path) return &d;
    return nullptr;
  };
  const PartInfo* disk = find_disk(disk_path);
  const PartInfo* bare_disk = find_disk(bare_path);
  ASSERT_NE(disk, nullptr) << "the loop disk is listed";
  ASSERT_NE(bare_disk, nullptr);
  // The image size in 512-byte sectors, so the disk is counted in 512-byte sectors.
  EXPECT_EQ(disk->sector_count, 389120u);
  EXPECT_EQ(disk->kind, PartKind::Disk);
  EXPECT_EQ(bare_disk->sector_count, 163840u);

  const PartInfo* exfat = nullptr;
  const PartInfo* ntfs = nullptr;
  const PartInfo* fat = nullptr;
  const PartInfo* hole = nullptr;
  // One pass picks the entries out. exFAT is matched by its partition node as volume path, and
  // NTFS by the whole loop device, since it has no table. FAT is matched by its start on the disk,
  // and the hole by start 133120 with kind Region.
  for (const auto& p : parts) {
    if (p.volume_path == Utf8ToUtf16(loop + "p2")) exfat = &p;
    if (p.volume_path == bare_path) ntfs = &p;
    if (p.device_path == disk_path && p.start_lba == 2048) fat = &p;
    if (p.device_path == disk_path && p.start_lba == 133120 && p.kind == PartKind::Region)
      hole = &p;
  }
  ASSERT_NE(exfat, nullptr) << "the mounted exFAT partition is a volume";
  EXPECT_EQ(exfat->kind, PartKind::Volume);
  EXPECT_EQ(exfat->disk_number, disk->disk_number);
  // The partition's start on the disk, from the table.
  EXPECT_EQ(exfat->volume_offset, 256000u);
  EXPECT_EQ(exfat->label, u"EXLABEL");
  EXPECT_EQ(exfat->fs_name, u"exFAT");
  EXPECT_EQ(exfat->fs_type, FsType::Exfat);
  // A range rather than an exact value lets the size the volume reports fall short of its
  // partition's 131072 sectors.
  EXPECT_GT(exfat->sector_count, 120000u);
  EXPECT_LE(exfat->sector_count, 131072u);
  // The mount point appears with its real space, not the mount table's escape.
  EXPECT_EQ(exfat->description, u"EXLABEL (" + Utf8ToUtf16(exfat_dir.string()) + u" exFAT)");
  // exFAT's boot sector has its name at byte 3, so this proves the volume's first sector was kept.
  EXPECT_EQ(exfat->boot_sector[3], 'E');

  ASSERT_NE(ntfs, nullptr) << "a whole-disk volume is listed";
  // A volume over the whole device starts at sector 0.
  EXPECT_EQ(ntfs->volume_offset, 0u);
  EXPECT_EQ(ntfs->label, u"NTFSVOL");
  EXPECT_EQ(ntfs->fs_type, FsType::Ntfs);
  EXPECT_EQ(lists->MountPointOf(*ntfs), Utf8ToUtf16(ntfs_dir.string()));

  // FAT32 is not mounted, so only reading the partition table can find it.
  ASSERT_NE(fat, nullptr) << "the unmounted FAT32 partition comes from the table walk";
  EXPECT_EQ(fat->sector_count, 131072u);
  ASSERT_NE(hole, nullptr) << "the 60 MiB hole is a region";
  // 256000 − 133120 = 122880 sectors.
  EXPECT_EQ(hole->sector_count, 122880u);
  // NTFS fills the bare device, so any non-volume entry on it would be a false gap.
  for (const auto& p : parts)
    if (p.device_path == bare_path && p.kind != PartKind::Volume)
      ADD_FAILURE() << "the whole-disk volume leaves no gap, start " << p.start_lba;

  // The command line lists the same entries as JSON Lines.
  std::string out;
  // Runs the built command-line program and reads all of its standard output.
  std::FILE* pipe =
      ::popen((std::string(SALVOR_RUNTIME_DIR) + "/salvor devices --json").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose gives the exit status; a nonzero status fails the test and prints the output.
  ASSERT_EQ(::pclose(pipe), 0) << out;
  bool volume_line = false, disk_line = false, hole_line = false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
    const auto object = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(object.is_discarded()) << line;
    // Every line must carry all of these keys; "mount" is not among them and is read with a
    // default.
    for (const char* field :
         {"start", "sectors", "kind", "fs", "label", "path", "description", "usb", "disk"})
      EXPECT_TRUE(object.contains(field)) << field << " missing in " << line;
    // JSON kinds are numbers; the test takes kind 1 on the p2 path as the volume line and kind 4
    // on the loop path as the disk line.
    if (object.value("path", "") == loop + "p2" && object.value("kind", 0) == 1) {
      volume_line = true;
      EXPECT_EQ(object.value("label", ""), "EXLABEL");
      EXPECT_EQ(object.value("fs", ""), "exFAT");
      EXPECT_EQ(object.value("mount", ""), exfat_dir.string());
    }
    if (object.value("path", "") == loop && object.value("kind", 0) == 4) {
      disk_line = true;
      EXPECT_EQ(object.value("sectors", 0ull), 389120u);
    }
    // Matched by path and start; the flag is set from the size, so a later matching line would
    // overwrite it.
    if (object.value("path", "") == loop && object.value("start", 0ull) == 133120u)
      hole_line = object.value("sectors", 0ull) == 122880u;
  }
  // All three lines must have been seen; the whole output is printed on failure.
  EXPECT_TRUE(volume_line && disk_line && hole_line) << out;
}

}  // namespace
}  // namespace salvor
