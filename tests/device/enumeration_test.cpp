/*
 * Tests device enumeration in stages. They cover the gap rules that turn unused disk space into
 * regions, display and file-system naming, and the view marks of BuildDeviceList. They also check
 * the per-operation StatusMailbox and full DeviceEnumerator runs over in-memory FaultDisk devices.
 * The thread fixture replaces the disk-list, mount-list, probe, free-space and table-scan sources
 * with lambdas, so a run touches no real hardware. A probe counter and an on_probe_ hook let tests
 * count probes and inject a Stop or a block partway through a run. DeviceChangeWatcher is checked
 * for folding a burst of events into one refresh.
 */
#include "device/enumeration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>

#include "base/strings.h"
#include "base/units.h"
#include "device/partition_table.h"
#include "device/sector_builders.h"
#include "device/status_mailbox.h"
#include "support/fault_device.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using namespace test;

// ---- Gaps --------------------------------------------------------------------------------

TEST(EnumerationGaps, Rules) {
  // 2048 sectors of 512 bytes make one MiB.
  constexpr uint64_t kMiB = 2048;  // sectors
  struct Case {
    const char* name;
    std::vector<SectorRange> extents;
    uint64_t device;
    std::vector<SectorRange> gaps;
  };
  // With kRegionThreshold a gap must exceed 50 MiB: exactly 102400 sectors gives none, 102401
  // gives one. A nested extent must not reset the covered end. An extent past the device end must
  // not leave an unsigned tail that wraps around.
  const Case cases[] = {
      {"60 MiB hole between two volumes gives a region",
       {{2048, 100 * kMiB}, {2048 + 160 * kMiB, 100 * kMiB}},
       2048 + 260 * kMiB,
       {{2048 + 100 * kMiB, 60 * kMiB}}},
      {"a hole of exactly 50 MiB gives none",
       {{2048, 100 * kMiB}, {2048 + 150 * kMiB, 100 * kMiB}},
       2048 + 250 * kMiB,
       {}},
      {"one sector more than 50 MiB gives one",
       {{0, 100 * kMiB}, {150 * kMiB + 1, 100 * kMiB}},
       250 * kMiB + 1,
       {{100 * kMiB, 50 * kMiB + 1}}},
      {"an extent nested in another opens no false gap",
       {{0, 1000 * kMiB}, {10 * kMiB, kMiB}, {1000 * kMiB, 500 * kMiB}},
       1500 * kMiB,
       {}},
      {"extents out of order are sorted first",
       {{400 * kMiB, 100 * kMiB}, {0, 100 * kMiB}},
       500 * kMiB,
       {{100 * kMiB, 300 * kMiB}}},
      {"a volume running past the device end leaves no wrapped tail",
       {{0, 600 * kMiB}},
       500 * kMiB,
       {}},
      {"the tail after the last volume", {{0, 100 * kMiB}}, 200 * kMiB, {{100 * kMiB, 100 * kMiB}}},
      {"no volumes: the whole disk", {}, 80 * kMiB, {{0, 80 * kMiB}}},
      {"a disk of exactly 50 MiB without volumes: nothing", {}, 50 * kMiB, {}},
  };
  // Whole vectors are compared, so the order and number of gaps matter too.
  for (const auto& c : cases)
    EXPECT_EQ(GapRanges(c.extents, c.device, kRegionThreshold), c.gaps) << c.name;

  // The deep-recovery threshold keeps a 60 MiB hole from becoming a region.
  EXPECT_TRUE(GapRanges(cases[0].extents, cases[0].device, kDeepGapThreshold).empty());
}

// GapsOfDisk counts only volumes with the disk's number. The volume of disk 4 at 202048 therefore
// leaves the gap from 2048 + 200000 = 202048 to 500000, which is 297952 sectors. The 2048 sectors
// before the volume are under the threshold. The region copies the disk's path and size.
TEST(EnumerationGaps, GapsOfDiskAreRegionCopiesOfTheDisk) {
  PartInfo disk;
  disk.disk_number = 3;
  disk.device_path = u"/dev/sdz";
  disk.description = u"Vendor Model";
  // Both counts are set to the whole disk.
  disk.device_sectors = disk.sector_count = 500000;
  disk.kind = PartKind::Disk;
  PartInfo volume;
  volume.disk_number = 3;
  volume.volume_offset = 2048;
  volume.sector_count = 200000;
  PartInfo elsewhere;  // another disk's volume does not close this disk's gaps
  elsewhere.disk_number = 4;
  elsewhere.volume_offset = 202048;
  elsewhere.sector_count = 297952;
  const auto gaps = GapsOfDisk(disk, {volume, elsewhere}, kRegionThreshold);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].start_lba, 202048u);
  EXPECT_EQ(gaps[0].sector_count, 297952u);
  EXPECT_EQ(gaps[0].kind, PartKind::Region);
  EXPECT_EQ(gaps[0].device_path, u"/dev/sdz");
  EXPECT_EQ(gaps[0].device_sectors, 500000u);
}

// ---- Names -------------------------------------------------------------------------------

TEST(EnumerationNames, DisplayName) {
  // A 31-character label is shown, but a 32-character one is dropped entirely, not cut. An empty
  // mount point shows as "*".
  struct Case {
    std::u16string label, mount, fs, shown;
  };
  const std::u16string label31(31, u'L'), label32(32, u'L');
  const Case cases[] = {
      {u"DATA", u"/media/usb", u"exFAT", u"DATA (/media/usb exFAT)"},
      {label31, u"/mnt", u"NTFS", label31 + u" (/mnt NTFS)"},
      {label32, u"/mnt", u"NTFS", u" (/mnt NTFS)"},
      {u"", u"/mnt", u"FAT32", u" (/mnt FAT32)"},
      {u"X", u"", u"FAT", u"X (* FAT)"},
  };
  for (const auto& c : cases) {
    PartInfo record;
    record.label = c.label;
    record.fs_name = c.fs;
    EXPECT_EQ(DisplayName(record, c.mount), c.shown) << Utf16ToUtf8(c.shown);
  }
}

// Both FAT16 and FAT12 become "FAT", which maps back to Fat16. ext4 keeps its name but maps to
// FsType::None.
TEST(EnumerationNames, FileSystemNamesFromBlkid) {
  struct Case {
    const char* type;
    const char* version;
    std::u16string name;
    FsType fs_type;
  };
  const Case cases[] = {
      {"ntfs", "", u"NTFS", FsType::Ntfs},       {"vfat", "FAT32", u"FAT32", FsType::Fat32},
      {"vfat", "FAT16", u"FAT", FsType::Fat16},  {"vfat", "FAT12", u"FAT", FsType::Fat16},
      {"exfat", "1.0", u"exFAT", FsType::Exfat}, {"ext4", "1.0", u"ext4", FsType::None},
  };
  for (const auto& c : cases) {
    platform::VolumeProbe probe;
    probe.type = c.type;
    probe.version = c.version;
    EXPECT_EQ(VolumeFsName(probe), c.name) << c.type << " " << c.version;
    EXPECT_EQ(FsTypeOfVolumeName(c.name), c.fs_type) << c.type << " " << c.version;
  }
}

// Trailing padding is trimmed and the two parts are joined by one space; an empty part leaves just
// the other.
TEST(EnumerationNames, DiskDescription) {
  EXPECT_EQ(DiskDescriptionText("ATA     ", "Samsung SSD   "), u"ATA Samsung SSD");
  EXPECT_EQ(DiskDescriptionText("", "QEMU HARDDISK"), u"QEMU HARDDISK");
  EXPECT_EQ(DiskDescriptionText("Kingston", ""), u"Kingston");
  EXPECT_EQ(DiskDescriptionText("", ""), u"");
}

// ---- Views -------------------------------------------------------------------------------

TEST(EnumerationViews, WhichEntriesEachViewShows) {
  // A volume path stands for a mounted volume; usb sets is_usb to 1 or 0.
  auto entry = [](PartKind kind, bool volume_path, bool usb) {
    PartInfo p;
    p.kind = kind;
    if (volume_path) p.volume_path = u"/dev/x1";
    p.is_usb = usb ? 1 : 0;
    return p;
  };
  const std::vector<PartInfo> partitions = {
      entry(PartKind::Volume, true, false),   // fixed volume
      entry(PartKind::Volume, true, true),    // USB volume
      entry(PartKind::Region, false, false),  // region of a fixed disk
      entry(PartKind::Region, false, true),   // region of a stick
  };
  const std::vector<PartInfo> disks = {entry(PartKind::Disk, false, false),
                                       entry(PartKind::Disk, false, true)};
  // Shown marks in list order: four partitions, then two disks.
  const std::vector<std::vector<int>> expected = {
      {1, 1, 1, 1, 1, 1},  // 0 everything
      {1, 1, 0, 0, 0, 0},  // 1 mounted volumes
      {0, 0, 1, 1, 1, 1},  // 2 partitions without a volume path, all disks
      {0, 1, 0, 1, 0, 1},  // 3 USB
      {1, 1, 0, 0, 1, 1},  // 4 mounted volumes and all disks
      {0, 0, 0, 0, 0, 0},  // no such view
  };
  for (uint32_t view = 0; view < expected.size(); ++view) {
    // All six entries come back with a shown mark, not just the shown ones.
    const auto list = BuildDeviceList(view, partitions, disks);
    ASSERT_EQ(list.size(), 6u);
    std::vector<int> shown;
    for (const auto& p : list) shown.push_back(p.shown);
    EXPECT_EQ(shown, expected[view]) << "view " << view;
    // Index 4 is the first disk, right after the four partitions.
    EXPECT_EQ(list[4].kind, PartKind::Disk) << "partitions come first, then disks";
  }
}

// ---- Status mailbox ------------------------------------------------------------------------

TEST(StatusMailbox, PostsOnlyWhenEmptyAndCutsTexts) {
  StatusMailbox box;
  StatusRecord taken;
  EXPECT_FALSE(box.Take(taken));

  // Posting cuts the caption to its first 64 characters.
  const std::u16string long_caption(100, u'c');
  EXPECT_TRUE(box.PostText(long_caption, u"first"));
  EXPECT_FALSE(box.PostText(u"second", u"dropped")) << "a full mailbox drops the new record";
  StatusVolumeFound volume;
  volume.count = 7;
  // A full mailbox drops a record of another type too.
  EXPECT_FALSE(box.Post(volume));

  ASSERT_TRUE(box.Take(taken));
  StatusMessage message;
  // As fills the typed record only when the stored kind matches.
  ASSERT_TRUE(taken.As(message));
  EXPECT_EQ(StatusField(message.caption), long_caption.substr(0, 64));
  EXPECT_EQ(StatusField(message.text), u"first");
  EXPECT_EQ(StatusField(message.further), u"");
  EXPECT_FALSE(taken.As(volume)) << "a message record is not a volume record";
  EXPECT_FALSE(box.Take(taken)) << "taking empties the mailbox";

  // After Take the mailbox is empty again, so posting succeeds.
  EXPECT_TRUE(box.Post(volume));
  ASSERT_TRUE(box.Take(taken));
  StatusVolumeFound back;
  ASSERT_TRUE(taken.As(back));
  EXPECT_EQ(back.count, 7u);

  // A leading kind of 0 is refused because kind 0 marks an empty mailbox; a payload longer than
  // kStatusRecordBytes is refused as well.
  const uint32_t empty_kind = 0;
  EXPECT_FALSE(box.PostBytes(&empty_kind, sizeof empty_kind)) << "kind 0 would read as empty";
  std::vector<uint8_t> too_long(kStatusRecordBytes + 1, 1);
  EXPECT_FALSE(box.PostBytes(too_long.data(), too_long.size()));
}

// Each operation has its own mailbox: what one posts, another never takes, and a full
// mailbox of one does not drop the records of another.
TEST(StatusMailbox, MailboxesOfTwoOperationsStayApart) {
  StatusMailbox first;
  StatusMailbox second;
  StatusVolumeFound volume;
  volume.count = 3;
  EXPECT_TRUE(first.PostText(u"first", u"text"));
  EXPECT_TRUE(second.Post(volume)) << "the first mailbox being full does not matter";
  StatusRecord taken;
  ASSERT_TRUE(second.Take(taken));
  StatusVolumeFound back;
  ASSERT_TRUE(taken.As(back));
  EXPECT_EQ(back.count, 3u);
  EXPECT_FALSE(second.Take(taken));
  ASSERT_TRUE(first.Take(taken));
  EXPECT_EQ(taken.Kind(), kStatusMessage);
  // The post result is ignored; Clear must empty the mailbox whatever it holds.
  first.PostText(u"again", u"");
  first.Clear();
  EXPECT_FALSE(first.Take(taken));
}

// ---- The thread over disks in memory ---------------------------------------------------------

platform::BlockDisk Disk(const char* name, uint64_t sectors, const char* vendor = "",
                         const char* model = "", bool usb = false, bool trim = false) {
  // The byte size is sectors times 512, and a USB disk is marked removable too.
  platform::BlockDisk disk;
  disk.name = name;
  disk.device_path = std::string("/dev/") + name;
  disk.bytes = sectors * 512;
  disk.vendor = vendor;
  disk.model = model;
  disk.usb = disk.removable = usb;
  disk.trim = trim;
  return disk;
}

// Two fixed disks and a USB stick behind the fault-device opener:
//  /dev/tsta: MBR, FAT32 at 2048 (64 MiB), 60 MiB hole, NTFS at 256000 (64 MiB) mounted;
//  /dev/tstb: blank, nothing mounted;
//  /dev/tstc: a 256 MiB USB stick whose whole surface is one mounted exFAT volume.
class EnumerationThreadTest : public ::testing::Test {
 protected:
  // kDiskC is 256 MiB of sectors; kDiskD is used for the FAT32 volume blkid cannot name.
  static constexpr uint64_t kDiskA = 400000, kDiskB = 300000, kDiskC = 524288, kDiskD = 0x30000;

  void SetUp() override {
    auto a = std::make_shared<FaultDisk>(kDiskA, "tsta");
    // Two table entries of 131072 sectors, at 2048 and 256000.
    a->PutSector(0, TableSector({{0x80, 0x0C, 2048, 131072}, {0, 0x07, 256000, 131072}}).data());
    a->PutSector(2048, Fat32Boot().data());
    // The serial matches what the probe reports for /dev/tsta2.
    a->PutSector(256000, NtfsBoot(0xA1B2C3D4).data());
    // A separate device for the partition node, so the mounted volume is read through its own
    // path; its sector 0 holds the same NTFS boot sector.
    auto a2 = std::make_shared<FaultDisk>(131072, "tsta2");
    a2->PutSector(0, NtfsBoot(0xA1B2C3D4).data());
    auto b = std::make_shared<FaultDisk>(kDiskB, "tstb");
    auto c = std::make_shared<FaultDisk>(kDiskC, "tstc");
    c->PutSector(0, ExfatBoot().data());
    devices_.Attach(u"/dev/tsta", a);
    devices_.Attach(u"/dev/tsta2", a2);
    devices_.Attach(u"/dev/tstb", b);
    devices_.Attach(u"/dev/tstc", c);
    // Openable, but absent from the disk list.
    devices_.Attach(u"/dev/dm-0", std::make_shared<FaultDisk>(100000, "dm0"));
    auto d = std::make_shared<FaultDisk>(kDiskD, "tstd");
    // The probe returns nothing for tstd, so this boot sector alone supplies its type and serial.
    d->PutSector(0, Fat32Boot(0x0BADF00D).data());
    devices_.Attach(u"/dev/tstd", d);

    options_.deep_recovery = false;
    auto& s = options_.sources;
    // tstgone is listed but has no device attached, so opening it fails. The disks are numbered by
    // place in this list: tsta 0, tstb 1, tstc 2, tstd 4.
    s.list_disks = [] {
      return std::vector<platform::BlockDisk>{
          Disk("tsta", kDiskA, "ATA     ", "Disk A", false, true), Disk("tstb", kDiskB),
          Disk("tstc", kDiskC, "Stick", "C", true), Disk("tstgone", 2048),  // cannot be opened
          Disk("tstd", kDiskD)};
    };
    s.list_volumes = [] {
      std::vector<platform::MountedVolume> v(4);
      // tsta2 is declared as a volume of tsta at sector 256000 with 131072 sectors, matching the
      // table's second entry.
      v[0] = {"tsta2", "/dev/tsta2", "/mnt/a", "fuseblk", "tsta", 256000, 131072, false};
      v[1] = {"tstc", "/dev/tstc", "/media/stick", "exfat", "tstc", 0, kDiskC, true};
      v[2] = {"dm-0", "/dev/dm-0", "/srv", "ext4", "dm-0", 0, 100000, false};
      // A damaged file system blkid cannot name: identified from its boot sector.
      v[3] = {"tstd", "/dev/tstd", "/mnt/d", "vfat", "tstd", 0, kDiskD, false};
      return v;
    };
    // Counts each call and runs the hook before answering; only tsta2 and tstc get a probe result.
    s.probe = [this](std::u16string_view path) -> std::optional<platform::VolumeProbe> {
      ++probes_;
      if (on_probe_) on_probe_();
      if (path == u"/dev/tsta2")
        return platform::VolumeProbe{"ntfs", "", "", "A1B2C3D4", 0xA1B2C3D4};
      if (path == u"/dev/tstc")
        return platform::VolumeProbe{"exfat", "1.0", "STICK", "EFEF-EFEF", 0xEFEFEFEF};
      return std::nullopt;
    };
    s.space = [](std::u16string_view mount) -> std::optional<platform::FileSystemSpace> {
      // 1000 free sectors for the NTFS volume, as checked below.
      if (mount == u"/mnt/a") return platform::FileSystemSpace{131072ull * 512, 1000ull * 512};
      if (mount == u"/media/stick") return platform::FileSystemSpace{kDiskC * 512 - 8192 * 512, 0};
      return std::nullopt;
    };
    // Records each disk whose table is scanned, then runs the real PartitionTableScan.
    s.table_scan = [this](const PartInfo& disk, std::vector<PartInfo>& gaps) {
      scanned_.push_back(disk.device_path);
      return PartitionTableScan(disk, gaps);
    };
  }

  // First entry matching kind, start and device path; null when there is none.
  static const PartInfo* Find(const std::vector<PartInfo>& list, PartKind kind, uint64_t start,
                              const std::u16string& path) {
    for (const auto& p : list)
      if (p.kind == kind && p.start_lba == start && p.device_path == path) return &p;
    return nullptr;
  }

  FaultDeviceScope devices_;
  EnumerationOptions options_;
  std::vector<std::u16string> scanned_;
  // Atomic because the probe runs on the enumeration thread.
  std::atomic<int> probes_{0};
  std::function<void()> on_probe_;
  // Last, so that it stops and joins its thread before the sources' state goes.
  DeviceEnumerator enumerator_;
};

TEST_F(EnumerationThreadTest, BuildsDisksVolumesHiddenPartitionsAndRegions) {
  std::vector<PartInfo> list;
  ASSERT_TRUE(enumerator_.Enumerate(0, list, {}, options_));
  ASSERT_EQ(enumerator_.State(), kEnumDone);
  EXPECT_TRUE(enumerator_.CompletedOnce());

  const auto disks = enumerator_.Lists()->disks;
  // Five disks are listed; tstgone cannot be opened.
  ASSERT_EQ(disks.size(), 4u) << "the disk that cannot be opened is skipped";
  EXPECT_EQ(disks[0].disk_number, 0u);
  EXPECT_EQ(disks[0].description, u"ATA Disk A");
  EXPECT_EQ(disks[0].trim_enabled, 1u);
  EXPECT_EQ(disks[1].description, u"/dev/tstb") << "no vendor or model: the path";
  EXPECT_EQ(disks[2].disk_number, 2u);
  EXPECT_EQ(disks[2].is_usb, 1u);
  EXPECT_EQ(disks[3].disk_number, 4u) << "numbers follow the whole-disk list, skipped ones too";
  for (const auto& d : disks) EXPECT_EQ(d.kind, PartKind::Disk);

  const auto parts = enumerator_.Lists()->partitions;
  // The mounted NTFS volume, read through its own path.
  const PartInfo* ntfs = Find(parts, PartKind::Volume, 0, u"/dev/tsta2");
  ASSERT_NE(ntfs, nullptr);
  EXPECT_EQ(ntfs->volume_offset, 256000u);
  EXPECT_EQ(ntfs->sector_count, 131072u);
  EXPECT_EQ(ntfs->free_sectors, 1000u);
  EXPECT_EQ(ntfs->fs_type, FsType::Ntfs);
  EXPECT_EQ(ntfs->fs_name, u"NTFS");
  EXPECT_EQ(ntfs->volume_serial, 0xA1B2C3D4u);
  EXPECT_EQ(ntfs->is_volume, 1u);
  EXPECT_EQ(ntfs->disk_number, 0u);
  EXPECT_EQ(ntfs->disk_description, u"ATA Disk A");
  EXPECT_EQ(ntfs->boot_sector[3], 'N') << "sector 0 of the volume is kept";
  EXPECT_EQ(enumerator_.Lists()->MountPointOf(*ntfs), u"/mnt/a");
  EXPECT_TRUE(ntfs->description.ends_with(u" (/mnt/a NTFS)")) << Utf16ToUtf8(ntfs->description);

  // The FAT32 partition without a mount, found by the table walk, and the 60 MiB hole.
  const PartInfo* fat = Find(parts, PartKind::TablePartition, 2048, u"/dev/tsta");
  if (!fat) fat = Find(parts, PartKind::Region, 2048, u"/dev/tsta");
  ASSERT_NE(fat, nullptr);
  EXPECT_EQ(fat->sector_count, 131072u);
  // 2048 + 131072 = 133120. The 12928 sectors after NTFS (387072 to 400000) are under the
  // threshold and give no region.
  const PartInfo* hole = Find(parts, PartKind::Region, 133120, u"/dev/tsta");
  ASSERT_NE(hole, nullptr);
  EXPECT_EQ(hole->sector_count, 122880u);

  // The blank disk: one region of the whole disk (and the disk itself in the list).
  const PartInfo* blank = Find(parts, PartKind::Region, 0, u"/dev/tstb");
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->sector_count, kDiskB);
  // Two entries: the whole-disk region and the disk itself.
  EXPECT_EQ(std::count_if(list.begin(), list.end(),
                          [](const PartInfo& p) { return p.device_path == u"/dev/tstb"; }),
            2);

  // The stick is one volume end to end: no gap, so its table is never read.
  const PartInfo* stick = Find(parts, PartKind::Volume, 0, u"/dev/tstc");
  ASSERT_NE(stick, nullptr);
  EXPECT_EQ(stick->is_usb, 1u);
  EXPECT_EQ(stick->label, u"STICK");
  EXPECT_EQ(stick->fs_type, FsType::Exfat);
  EXPECT_EQ(std::count(scanned_.begin(), scanned_.end(), u"/dev/tstc"), 0);

  // A volume on a device outside the disk list keeps only its place and sizes.
  const PartInfo* mapped = nullptr;
  for (const auto& p : parts)
    if (p.volume_path == u"/dev/dm-0") mapped = &p;
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->disk_number, kNoDisk);
  EXPECT_EQ(mapped->is_volume, 0u);
  EXPECT_EQ(mapped->fs_name, u"");
  // Three probes: tsta2, tstc and tstd.
  EXPECT_EQ(probes_.load(), 3) << "only volumes on listed disks are probed";

  const PartInfo* unnamed = Find(parts, PartKind::Volume, 0, u"/dev/tstd");
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(unnamed->fs_type, FsType::Fat32);
  EXPECT_EQ(unnamed->fs_name, u"FAT32");
  EXPECT_EQ(unnamed->volume_serial, 0x0BADF00Du);
  // No label, so the description starts with the space before the parenthesis.
  EXPECT_EQ(unnamed->description, u" (/mnt/d FAT32)");

  // Which volumes a region of disk 0 holds.
  const auto inside = enumerator_.Lists()->VolumesOverlapping(0, 200000, 100000, PartInfo{});
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].volume_path, u"/dev/tsta2");
  EXPECT_TRUE(enumerator_.Lists()->VolumesOverlapping(0, 0, 256000, PartInfo{}).empty());
  EXPECT_EQ(enumerator_.Lists()->VolumesOverlapping(7, 0, 1, *stick).size(), 1u)
      << "a volume target names itself";
}

TEST_F(EnumerationThreadTest, StopPublishesNothingAndLeavesTheStateAtTwo) {
  std::vector<PartInfo> list;
  ASSERT_TRUE(enumerator_.Enumerate(0, list, {}, options_));
  const auto disks_before = enumerator_.Lists()->disks;
  const auto parts_before = enumerator_.Lists()->partitions;

  // Second run: one disk fewer, and a stop arrives while the volumes are looked at.
  options_.sources.list_disks = [] {
    return std::vector<platform::BlockDisk>{Disk("tstb", kDiskB), Disk("tstc", kDiskC)};
  };
  // Stop is called from inside the run, on the enumeration thread, during a probe.
  on_probe_ = [this] { enumerator_.Stop(); };
  // A stopped run returns false, leaves the output list empty and keeps the previous lists.
  EXPECT_FALSE(enumerator_.Enumerate(0, list, {}, options_));
  EXPECT_EQ(enumerator_.State(), kEnumStopped);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(enumerator_.Running());
  EXPECT_EQ(enumerator_.Lists()->disks.size(), disks_before.size())
      << "the lists of the last full run stay";
  EXPECT_EQ(enumerator_.Lists()->partitions.size(), parts_before.size());

  // A stop after the end does not turn a finished run into a stopped one.
  on_probe_ = nullptr;
  ASSERT_TRUE(enumerator_.Enumerate(0, list, {}, options_));
  // Stop after the run has finished leaves kEnumDone in place.
  enumerator_.Stop();
  EXPECT_EQ(enumerator_.State(), kEnumDone);
}

TEST_F(EnumerationThreadTest, NoSecondRunWhileOneRuns) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> first{true};
  // Blocks the first probe until released, holding the run in progress while Start is tried again.
  on_probe_ = [&] {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  };
  // Start returns at once and the run proceeds on the enumerator's thread.
  ASSERT_TRUE(enumerator_.Start(options_));
  entered.get_future().wait();
  EXPECT_TRUE(enumerator_.Running());
  // A second Start is refused while the first run is still going.
  EXPECT_FALSE(enumerator_.Start(options_));
  release.set_value();
  enumerator_.Wait();
  EXPECT_EQ(enumerator_.State(), kEnumDone);
  // Three probes are exactly one run's worth.
  EXPECT_EQ(probes_.load(), 3) << "one run only";
}

TEST_F(EnumerationThreadTest, NoDiskOpenedEndsInStateTwoWithEmptyLists) {
  options_.sources.list_disks = [] {
    return std::vector<platform::BlockDisk>{Disk("tstgone", 2048)};
  };
  std::vector<PartInfo> list;
  // With no disk opened, the run reports failure and ends stopped with empty lists.
  EXPECT_FALSE(enumerator_.Enumerate(0, list, {}, options_));
  EXPECT_EQ(enumerator_.State(), kEnumStopped);
  EXPECT_TRUE(enumerator_.Lists()->disks.empty());
  EXPECT_TRUE(enumerator_.Lists()->partitions.empty());
}

TEST_F(EnumerationThreadTest, TwoEnumeratorsKeepTheirOwnListsAndAKeptListOutlivesARefresh) {
  std::vector<PartInfo> list;
  ASSERT_TRUE(enumerator_.Enumerate(0, list, {}, options_));
  // Holding the shared pointer keeps this snapshot alive across later runs.
  const std::shared_ptr<const DeviceLists> kept = enumerator_.Lists();
  ASSERT_EQ(kept->disks.size(), 4u);

  // A second enumerator sees one disk, and is stopped on its first probe.
  EnumerationOptions other = options_;
  other.sources.list_disks = [] { return std::vector<platform::BlockDisk>{Disk("tstc", kDiskC)}; };
  DeviceEnumerator second;
  // Only the second enumerator is stopped; the first keeps its done state and lists.
  on_probe_ = [&second] { second.Stop(); };
  EXPECT_FALSE(second.Enumerate(0, list, {}, other));
  EXPECT_EQ(second.State(), kEnumStopped);
  // It has never finished a run, so it has no completed lists.
  EXPECT_FALSE(second.CompletedOnce());
  EXPECT_TRUE(second.Lists()->disks.empty());
  EXPECT_EQ(enumerator_.State(), kEnumDone) << "the other enumerator's stop is not ours";
  EXPECT_EQ(enumerator_.Lists()->disks.size(), 4u);

  // A refresh of the first publishes new lists; the ones a scan target kept stay whole.
  on_probe_ = nullptr;
  // Only the disk list is copied; the hook was cleared above.
  options_.sources.list_disks = other.sources.list_disks;
  ASSERT_TRUE(enumerator_.Enumerate(0, list, {}, options_));
  EXPECT_EQ(enumerator_.Lists()->disks.size(), 1u);
  // The refresh published a new object, and the kept snapshot still holds four disks.
  EXPECT_EQ(kept->disks.size(), 4u);
  EXPECT_EQ(kept->MountPointOf(*Find(kept->partitions, PartKind::Volume, 0, u"/dev/tsta2")),
            u"/mnt/a");
}

TEST(DeviceChangeWatcher, ABurstOfEventsGivesOneRefresh) {
  std::atomic<int> refreshes{0};
  std::promise<void> done;
  {
    // Five quick notifications should give one callback; the count is read only after the watcher
    // is destroyed, so a late second call would still be counted.
    DeviceChangeWatcher watcher(
        [&] {
          // fetch_add returns the previous value, so only the first call sets the promise, which
          // cannot be set twice.
          if (refreshes.fetch_add(1) == 0) done.set_value();
        },
        50);
    for (int i = 0; i < 5; ++i) watcher.Notify();
    done.get_future().wait();
  }
  EXPECT_EQ(refreshes.load(), 1);
}

}  // namespace
}  // namespace salvor
