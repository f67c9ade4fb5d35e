/*
 * Checks boot-sector recognition, MBR, EBR and GPT walking, gap subtraction and region-record
 * building against sectors built in memory. The BootSector tests patch sectors from the builders
 * byte by byte and feed them to the recognisers one sector at a time. WalkTest attaches a sparse
 * FaultDisk at /dev/sdw through a FaultDeviceScope and writes sectors with Put. It then runs
 * PartitionTableScan with the whole disk as one gap and checks the returned records, the entries
 * met and how the gaps were trimmed. Records are reduced to Span values so that failed comparisons
 * print readably. One test registers a region builder and clears it again before it checks the
 * default path.
 */
#include "device/partition_table.h"

#include <gtest/gtest.h>

#include "base/units.h"
#include "device/boot_sector.h"
#include "device/sector_builders.h"
#include "support/fault_device.h"

namespace salvor {
namespace {

using namespace test;

// ---- Boot-sector tests ----------------------------------------------------------------

TEST(BootSector, TestsAndCodes) {
  struct Case {
    const char* name;
    Sector sector;
    uint32_t code;
  };
  // Returns a copy with one byte replaced. Taking the sector by value lets calls nest to patch
  // several bytes, as in with(with(s, 24, 32), 26, 4).
  auto with = [](Sector s, size_t at, uint8_t v) {
    s[at] = v;
    return s;
  };
  // Each case changes one or a few bytes of a valid builder sector to show which fields decide the
  // verdict. For NTFS, a byte 13 value of 0x80 or more means 2 to the power (256 minus the value)
  // sectors per cluster. F8 gives 256 sectors (128 KiB) and F4 gives 4096 (2 MiB), both accepted;
  // F3 gives 8192 (4 MiB) and is rejected.
  const Case cases[] = {
      {"ntfs", NtfsBoot(), kCodeNtfsBoot},
      {"ntfs with 4096-byte MFT records (byte 64 E1)", with(NtfsBoot(), 64, 0xE1), kCodeNone},
      {"ntfs unsigned", with(NtfsBoot(), 511, 0), kCodeNone},
      {"ntfs 3 sectors per cluster", with(NtfsBoot(), 13, 3), kCodeNone},
      {"ntfs 2 MiB clusters (byte 13 F4)", with(NtfsBoot(), 13, 0xF4), kCodeNtfsBoot},
      {"ntfs 128 KiB clusters (byte 13 F8)", with(NtfsBoot(), 13, 0xF8), kCodeNtfsBoot},
      {"ntfs 4 MiB clusters (byte 13 F3)", with(NtfsBoot(), 13, 0xF3), kCodeNone},
      {"fat16 byte 13 F4", with(Fat16Boot(), 13, 0xF4), kCodeNone},
      {"fat16 geometry 32 sectors, 4 heads (mkfs.fat on small media)",
       with(with(with(Fat16Boot(), 24, 32), 26, 4), 27, 0), kCodeFat16Boot},
      // Geometry decides nothing for NTFS either: mkntfs writes 0 and 0 on images.
      {"ntfs geometry 32 sectors, 4 heads", with(with(with(NtfsBoot(), 24, 32), 26, 4), 27, 0),
       kCodeNtfsBoot},
      {"ntfs geometry 0/0", with(with(with(NtfsBoot(), 24, 0), 26, 0), 27, 0), kCodeNtfsBoot},
      // Byte 64 counts clusters below 0x80: 1024-byte records with 1 KiB or 512-byte
      // clusters; 4096-byte records are not read.
      {"ntfs 1 KiB clusters, byte 64 = 1", with(with(NtfsBoot(), 13, 2), 64, 1), kCodeNtfsBoot},
      {"ntfs 512-byte clusters, byte 64 = 2", with(with(NtfsBoot(), 13, 1), 64, 2), kCodeNtfsBoot},
      {"ntfs 4 KiB clusters, byte 64 = 1 (4096-byte records)", with(NtfsBoot(), 64, 1), kCodeNone},
      {"ntfs 4096-byte records (byte 64 F4)", with(NtfsBoot(), 64, 0xF4), kCodeNone},
      {"ntfs byte 64 = 0", with(NtfsBoot(), 64, 0), kCodeNone},
      {"ntfs no total sectors", with(with(with(NtfsBoot(), 40, 0), 41, 0), 42, 0), kCodeNone},
      {"ntfs $MFT beyond the volume", with(NtfsBoot(), 54, 1), kCodeNone},
      {"ntfs $MFTMirr beyond the volume", with(NtfsBoot(), 62, 1), kCodeNone},
      {"ntfs jump E9 without 90", with(with(NtfsBoot(), 0, 0xE9), 2, 0), kCodeNone},
      {"fat16", Fat16Boot(), kCodeFat16Boot},
      {"fat16 media F0", with(Fat16Boot(), 21, 0xF0), kCodeNone},
      {"fat16 three FATs", with(Fat16Boot(), 16, 3), kCodeNone},
      {"fat32", Fat32Boot(), kCodeFat32Boot},
      {"fat32 media F0", with(Fat32Boot(), 21, 0xF0), kCodeFat32Boot},
      {"fat32 jump E9", with(Fat32Boot(), 0, 0xE9), kCodeFat32Boot},
      {"fat32 jump 90 only", with(Fat32Boot(), 0, 0x90), kCodeNone},
      {"fat32 sector size 768", with(Fat32Boot(), 12, 3), kCodeNone},
      {"exfat", ExfatBoot(), kCodeExfatBoot},
      {"exfat 1024-byte sectors", with(ExfatBoot(), 108, 10), kCodeNone},
      {"exfat 2^17 sectors per cluster", with(ExfatBoot(), 109, 17), kCodeNone},
      {"zeros", Sector{}, kCodeNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BootSectorCode(c.sector), c.code);
  }
  // A buffer shorter than a sector is nothing, whatever it holds.
  const Sector ntfs = NtfsBoot();
  // Length is checked before content: 100 and 511 bytes of a valid NTFS sector are both rejected.
  EXPECT_FALSE(IsNtfsBootSector(std::span<const uint8_t>(ntfs.data(), 100)));
  EXPECT_EQ(BootSectorCode(std::span<const uint8_t>(ntfs.data(), 511)), kCodeNone);
}

TEST(BootSector, PartitionTableTest) {
  // TableSector takes each entry as boot flag, type, start and sector count.
  struct Case {
    const char* name;
    Sector sector;
    bool table;
  } cases[] = {
      {"ntfs entry", TableSector({{0x80, 0x07, 2048, 204800}}), true},
      {"second entry only", TableSector({{}, {0, 0x0C, 2048, 102400}}), true},
      {"too small", TableSector({{0, 0x07, 2048, 102399}}), false},
      {"start 0", TableSector({{0, 0x07, 0, 204800}}), false},
      {"type 0x83", TableSector({{0, 0x83, 2048, 204800}}), false},
      {"protective gpt", TableSector({{0, 0xEE, 1, 0xFFFFFFFF}}), true},
      {"bad boot flag", TableSector({{0x81, 0x07, 2048, 204800}}), false},
  };
  // In these cases 102400 sectors passes and 102399 fails. A start of 0, type 0x83 or boot flag
  // 0x81 is rejected, and a table whose first entry is empty still passes when its second entry
  // qualifies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPartitionTable(c.sector), c.table);
  }
}

TEST(BootSector, VolumeSerialByFileSystem) {
  struct Case {
    FsType fs;
    Sector sector;
    uint32_t serial;
  } cases[] = {
      {FsType::Ntfs, NtfsBoot(0xA1B2C3D4), 0xA1B2C3D4},
      {FsType::Fat16, Fat16Boot(0x0016F00D), 0x0016F00D},
      {FsType::Fat32, Fat32Boot(0x3232ABCD), 0x3232ABCD},
      {FsType::Exfat, ExfatBoot(0xE0E0E0E0), 0xE0E0E0E0},
      {FsType::None, NtfsBoot(0xA1B2C3D4), 0},
  };
  for (const auto& c : cases) {
    PartInfo record;
    record.fs_type = c.fs;
    record.boot_sector = c.sector;
    // The 99 set here is replaced in every case, including None.
    record.volume_serial = 99;
    // Where the serial is read depends on fs_type, not on the sector: the None case holds an NTFS
    // sector with a serial and still gets 0.
    SetVolumeSerial(record);
    EXPECT_EQ(record.volume_serial, c.serial) << c.fs;
  }
}

// A disk in memory behind the raw-device interface, with the bounds of a whole disk.
class WalkTest : public ::testing::Test {
 protected:
  // Large enough for every layout below, the largest of which ends at 2200000 before a tail
  // region.
  static constexpr uint64_t kDiskSectors = 4000000;  // about 2 GiB, stored sparsely

  void SetUp() override {
    disk_ = std::make_shared<FaultDisk>(kDiskSectors, "disk-1");
    // Attaching under /dev/sdw lets device opens of that path reach the in-memory disk; record_
    // names the same path.
    scope_.Attach(u"/dev/sdw", disk_);
    record_.device_path = u"/dev/sdw";
    record_.description = u"Test disk";
    record_.sector_count = kDiskSectors;
    record_.device_sectors = kDiskSectors;
    record_.kind = PartKind::Image;
    // The gap list starts as one Region copy of the disk record, so the whole disk is unclaimed.
    gaps_ = {record_};
    gaps_[0].kind = PartKind::Region;
  }

  void Put(uint64_t lba, const Sector& s) { disk_->PutSector(lba, s.data()); }

  // Uses the scan's default deep flag, which GptEntriesAndTheDeepRecoveryThreshold passes
  // explicitly.
  std::vector<PartInfo> Scan() { return PartitionTableScan(record_, gaps_, &entries_); }

  FaultDeviceScope scope_;
  std::shared_ptr<FaultDisk> disk_;
  PartInfo record_;
  std::vector<PartInfo> gaps_;
  std::vector<TableEntry> entries_;
};

// Only start, length, kind and file system are compared, so records that differ in other fields
// still match.
struct Span {
  uint64_t start, sectors;
  PartKind kind;
  FsType fs;
  bool operator==(const Span&) const = default;
};
// Lets gtest print a Span when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Span& s) {
  return o << "{" << s.start << ", " << s.sectors << ", kind " << CodeOf(s.kind) << ", fs "
           << CodeOf(s.fs) << "}";
}
std::vector<Span> Spans(const std::vector<PartInfo>& records) {
  std::vector<Span> out;
  for (const auto& r : records) out.push_back({r.start_lba, r.sector_count, r.kind, r.fs_type});
  return out;
}

TEST_F(WalkTest, IdentifyFileSystemFindsBackupCopies) {
  // Copies are sought at fixed places: the record's last sector for NTFS, sector 6 for FAT32 and
  // sector 12 for exFAT. A FAT32 sector at 12 is therefore not found.
  struct Case {
    const char* name;
    uint64_t lba;  // where the boot sector lies (relative to the record)
    Sector sector;
    FsType fs;
  } cases[] = {
      {"ntfs at 0", 0, NtfsBoot(), FsType::Ntfs},
      {"ntfs backup at the end", kDiskSectors - 1, NtfsBoot(0x4E4E), FsType::Ntfs},
      {"fat32 backup at 6", 6, Fat32Boot(), FsType::Fat32},
      {"fat16 at 6", 6, Fat16Boot(), FsType::Fat16},
      {"exfat backup at 12", 12, ExfatBoot(), FsType::Exfat},
      {"fat32 at 12 is no backup", 12, Fat32Boot(), FsType::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh disk for each case, so a sector written by an earlier case cannot be found here.
    disk_ = std::make_shared<FaultDisk>(kDiskSectors, "disk-1");
    scope_.Attach(u"/dev/sdw", disk_);
    Put(c.lba, c.sector);
    DiskHandle handle;
    ASSERT_TRUE(OpenFromPartInfo(handle, record_));
    PartInfo record = record_;
    // Filling with 0x77 shows whether IdentifyFileSystem wrote boot_sector. It copies the sector
    // it recognised and leaves the field alone when it finds nothing.
    record.boot_sector.fill(0x77);
    EXPECT_EQ(IdentifyFileSystem(record, handle), c.fs);
    if (c.fs != FsType::None) {
      EXPECT_EQ(record.boot_sector, c.sector);
    } else {
      EXPECT_EQ(record.boot_sector[0], 0x77);
    }
  }
}

TEST_F(WalkTest, MbrEntryAtSector2048MakesNoHoleInFront) {
  Put(0, TableSector({{0x80, 0x07, 2048, 1000000}}));
  Put(2048, NtfsBoot(0xCAFE));
  // Sectors 0 to 2047 stay unlisted instead of becoming a hole record. After the NTFS partition,
  // 4000000 - 1002048 = 2997952 sectors come back as a Region.
  const auto result = Scan();
  EXPECT_EQ(Spans(result),
            (std::vector<Span>{{2048, 1000000, PartKind::TablePartition, FsType::Ntfs},
                               {1002048, kDiskSectors - 1002048, PartKind::Region, FsType::None}}));
  EXPECT_EQ(result[0].volume_serial, 0xCAFEu);
  EXPECT_EQ(result[0].boot_sector, NtfsBoot(0xCAFE));
  ASSERT_EQ(entries_.size(), 1u);
  EXPECT_TRUE(entries_[0].boot);
  EXPECT_TRUE(entries_[0].kept);
  // The scan cut the partition out of the one gap and left the tail from 1002048 on.
  ASSERT_EQ(gaps_.size(), 1u);
  EXPECT_EQ(gaps_[0].start_lba, 1002048u);
}

TEST_F(WalkTest, MbrHolesSmallEntriesAndOverlapsWithVolumes) {
  Put(0, TableSector({{0, 0x0C, 300000, 200000},
                      {0, 0x06, 500000, 50000},       // below the region threshold
                      {0, 0x07, 600000, 400000},      // overlaps a mounted volume
                      {0, 0x83, 1100000, 400000}}));  // a type the walk does not take
  Put(300000, Fat32Boot());
  Put(600000, Sector{});  // zeros: a plain region
  // A volume is mounted over 650000..: only two gaps remain on the disk.
  gaps_ = {gaps_[0], gaps_[0]};
  gaps_[0].sector_count = 650000;
  gaps_[1].start_lba = 2000000;
  gaps_[1].sector_count = kDiskSectors - 2000000;
  // Entry 1 (300000 to 500000) becomes a FAT32 record. Entry 2 is below the threshold, and entry 3
  // runs to 1000000, past the first gap's end at 650000, so neither is kept. Their area from
  // 500000 to the gap end becomes one 150000-sector Region. Entry 4's type is not taken, and the
  // second gap comes back whole.
  const auto result = Scan();
  // The hole in front starts with the table itself, which ends in 55 AA.
  EXPECT_EQ(Spans(result),
            (std::vector<Span>{{0, 300000, PartKind::TablePartition, FsType::None},
                               {300000, 200000, PartKind::TablePartition, FsType::Fat32},
                               {500000, 150000, PartKind::Region, FsType::None},
                               {2000000, kDiskSectors - 2000000, PartKind::Region, FsType::None}}));
  // Only the first of the four entries is kept.
  ASSERT_EQ(entries_.size(), 4u);
  EXPECT_TRUE(entries_[0].kept);
  EXPECT_FALSE(entries_[1].kept);
  EXPECT_FALSE(entries_[2].kept);
  EXPECT_FALSE(entries_[3].kept);
}

// Links of an EBR chain count from the extended partition's first sector, as both
// Windows and Linux partitioners write them; from the third logical partition on this
// differs from counting them from the EBR that holds the link.
TEST_F(WalkTest, EbrChainLinksCountFromTheExtendedPartition) {
  const uint32_t x = 1000000;
  const uint32_t logical = 200000;
  // The extended partition starts at x and holds four slots of 202048 sectors each: an EBR, then,
  // 2048 sectors later, a 200000-sector logical partition.
  Put(0, TableSector({{0, 0x07, 2048, 400000}, {0, 0x05, x, 4 * (logical + 2048)}}));
  std::vector<uint64_t> ebrs;
  // The EBRs lie at x, x+202048, x+404096 and x+606144.
  for (uint32_t i = 0; i < 4; ++i) ebrs.push_back(x + i * (logical + 2048));
  for (size_t i = 0; i < ebrs.size(); ++i) {
    // The last EBR gets only its partition and no link. Each link start is next - x. For the
    // second EBR this is 404096; counted from that EBR (x+202048) it would point at x+606144 and
    // skip the third.
    const uint64_t next = i + 1 < ebrs.size() ? ebrs[i + 1] : 0;
    Put(ebrs[i], next ? TableSector({{0, 0x0C, 2048, logical},
                                     {0, 0x05, static_cast<uint32_t>(next - x), logical + 2048}})
                      : TableSector({{0, 0x0C, 2048, logical}}));
    // Each logical partition gets a FAT32 boot sector with serial i.
    Put(ebrs[i] + 2048, Fat32Boot(static_cast<uint32_t>(i)));
  }
  const auto result = Scan();
  std::vector<Span> expected{
      {2048, 400000, PartKind::Region, FsType::None}};  // zeros: a plain region
  expected.push_back(
      {402048, x - 402048, PartKind::Region, FsType::None});  // the hole before the extended
  for (uint64_t e : ebrs)
    expected.push_back({e + 2048, logical, PartKind::TablePartition, FsType::Fat32});
  // The tail begins after the last logical partition: x + 606144 + 2048 + 200000 = 1808192.
  const uint64_t end = ebrs.back() + 2048 + logical;
  expected.push_back({end, kDiskSectors - end, PartKind::Region, FsType::None});
  EXPECT_EQ(Spans(result), expected);

  int logicals = 0, links = 0;
  for (const auto& e : entries_) {
    if (e.source != TableEntry::Table::kEbr) continue;
    (e.entry_role == TableEntry::Role::kLink ? links : logicals)++;
  }
  EXPECT_EQ(logicals, 4);
  EXPECT_EQ(links, 3);
}

TEST_F(WalkTest, EbrChainThatLoopsBackEnds) {
  const uint32_t x = 1000000;
  // A 0x0F entry opens the chain at x.
  Put(0, TableSector({{0, 0x0F, x, 2000000}}));
  // EBR 1 links to EBR 2, which links back to EBR 1 and to itself.
  Put(x, TableSector({{0, 0x07, 2048, 200000}, {0, 0x05, 300000, 300000}}));
  Put(x + 300000,
      TableSector({{0, 0x07, 2048, 200000}, {0, 0x05, 0, 300000}, {0, 0x05, 300000, 300000}}));
  // The walk must stop on the repeated EBRs. Each of the two logical partitions appears once, at
  // x+2048 and at x+302048.
  const auto result = Scan();
  std::vector<uint64_t> starts;
  for (const auto& r : result)
    if (r.sector_count == 200000) starts.push_back(r.start_lba);
  EXPECT_EQ(starts, (std::vector<uint64_t>{x + 2048, x + 300000 + 2048}));
}

TEST_F(WalkTest, GptEntriesAndTheDeepRecoveryThreshold) {
  // The protective EE entry makes the walk read a GPT, and the entry array is written at sector 2.
  Put(0, TableSector({{0, 0xEE, 1, 0xFFFFFFFF}}));
  Sector entries{};
  // Each 128-byte entry gets a nonzero first type byte, its first LBA at offset 32 and its
  // inclusive last LBA at offset 40.
  auto entry = [&](size_t i, uint64_t first, uint64_t last) {
    entries[i * 128] = 0xAF;  // some type identifier
    Put64(entries.data() + i * 128 + 32, first);
    Put64(entries.data() + i * 128 + 40, last);
  };
  entry(0, 2048, 104447);                // exactly 102400 sectors
  entry(1, 200000, 199999 + 2000000);    // large
  entry(2, 3000000, kDiskSectors + 10);  // runs past the disk
  entry(3, 2500000, 2500000);            // one sector
  Put(2, entries);
  Put(200000, ExfatBoot());
  struct Case {
    bool deep;
    std::vector<Span> records;
  } cases[] = {
      {false,
       {{2048, 102400, PartKind::Region, FsType::None},
        {200000, 2000000, PartKind::TablePartition, FsType::Exfat},
        {2200000, kDiskSectors - 2200000, PartKind::Region, FsType::None}}},
      {true,
       {{200000, 2000000, PartKind::TablePartition, FsType::Exfat},
        {0, 200000, PartKind::Region, FsType::None},
        {2200000, kDiskSectors - 2200000, PartKind::Region, FsType::None}}},
  };
  // Without deep, entry 0, exactly at the threshold, is kept and becomes a Region because its
  // sectors are zeros. With deep it is not kept and folds into the 0 to 200000 hole, listed after
  // the exFAT record. In both modes entries 2 and 3 yield nothing of their own, and all four
  // entries are reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deep);
    // Gaps and entries are reset so each scan starts from the whole disk and its entry count
    // stands alone.
    gaps_ = {record_};
    entries_.clear();
    EXPECT_EQ(Spans(PartitionTableScan(record_, gaps_, &entries_, c.deep)), c.records);
    EXPECT_EQ(entries_.size(), 4u);
  }
}

TEST_F(WalkTest, TablesThatAreNotWalked) {
  struct Case {
    const char* name;
    Sector sector0;
  } cases[] = {
      {"unsigned",
       [] {
         Sector s = TableSector({{0, 0x07, 2048, 400000}});
         s[511] = 0;
         return s;
       }()},
      {"empty first entry", TableSector({{}, {0, 0x07, 2048, 400000}})},
      {"dynamic disk", TableSector({{0, 0x42, 2048, 400000}})},
      {"first entry at 0", TableSector({{0, 0x07, 0, 400000}})},
  };
  // Unlike IsPartitionTable, which accepted a table whose only entry was the second, the walk
  // refuses a table whose first entry is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites sector 0, so the cases do not build on each other.
    Put(0, c.sector0);
    const auto before = Spans(gaps_);
    EXPECT_TRUE(Scan().empty());
    // A refused table must leave the gaps exactly as they were.
    EXPECT_EQ(Spans(gaps_), before);
  }
}

TEST(Gaps, SubtractCutsOnlyTheFirstContainingRange) {
  PartInfo disk;
  disk.device_path = u"/dev/sdq";
  auto region = [&](uint64_t start, uint64_t count) {
    PartInfo r = disk;
    r.start_lba = start;
    r.sector_count = count;
    return r;
  };
  // The first two gaps are identical, to show that a found range is cut only from the first gap
  // that holds it.
  std::vector<PartInfo> gaps{region(0, 1000000), region(0, 1000000), region(2000000, 500000)};
  const std::vector<PartInfo> found{
      region(200000, 100000),   // left piece 200000 stays, right piece stays
      region(2000000, 400000),  // right piece of 100000 sectors is too small
      region(5000000, 100),     // inside no gap
  };
  // Cutting 200000 to 300000 splits the first gap into 0 to 200000 and 300000 to 1000000, in its
  // place. Cutting 2000000 to 2400000 leaves a 100000-sector right piece, under the 102400
  // threshold, so that gap vanishes. The range at 5000000 lies in no gap and changes nothing.
  SubtractFromGaps(found, gaps, disk);
  EXPECT_EQ(Spans(gaps), (std::vector<Span>{{0, 200000, PartKind::Region, FsType::None},
                                            {300000, 700000, PartKind::Region, FsType::None},
                                            {0, 1000000, PartKind::Region, FsType::None}}));
  // A range is inside only when it fits wholly in one gap. 300000 + 700000 ends exactly at
  // 1000000; one sector more does not fit, and an empty list holds nothing.
  EXPECT_TRUE(IsInsideAnyGap(gaps, 300000, 700000));
  EXPECT_FALSE(IsInsideAnyGap(gaps, 300000, 700001));
  EXPECT_FALSE(IsInsideAnyGap({}, 0, 1));
}

TEST_F(WalkTest, MakeRegionRecordUsesTheFileSystemParser) {
  DiskHandle handle;
  ASSERT_TRUE(OpenFromPartInfo(handle, record_));
  Put(1000, NtfsBoot());
  Put(500000, TableSector({}));
  // 102399 sectors is one below the threshold, so even a recognised NTFS sector gives no record.
  EXPECT_FALSE(MakeRegionRecord(record_, handle, 1000, 102399).has_value());
  int calls = 0;
  // A registered builder takes over for its file system and receives the boot sector the region
  // was matched on.
  RegisterRegionBuilder(FsType::Ntfs, [&](const PartInfo& disk, DiskHandle&, uint64_t start,
                                          uint64_t count, std::span<const uint8_t> boot) {
    ++calls;
    PartInfo r = disk;
    r.start_lba = start;
    r.sector_count = count;
    r.kind = PartKind::TablePartition;
    r.label = u"parsed";
    EXPECT_TRUE(IsNtfsBootSector(boot));
    return std::optional<PartInfo>(r);
  });
  auto parsed = MakeRegionRecord(record_, handle, 1000, 200000);
  // Registering an empty function removes the builder, so the later calls take the default path.
  RegisterRegionBuilder(FsType::Ntfs, {});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(parsed->label, u"parsed");

  auto plain = MakeRegionRecord(record_, handle, 1000, 200000);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->fs_type, FsType::Ntfs);
  EXPECT_EQ(plain->fs_name, u"NTFS");
  EXPECT_EQ(plain->kind, PartKind::TablePartition);
  // A signed table sector makes the region a TablePartition with no file system, while zeros at
  // 700000 give a plain Region.
  EXPECT_EQ(MakeRegionRecord(record_, handle, 500000, 200000)->kind, PartKind::TablePartition);
  EXPECT_EQ(MakeRegionRecord(record_, handle, 700000, 200000)->kind, PartKind::Region);
  // A failed read of the first sector counts as finding nothing: the record is still made, as a
  // Region.
  disk_->FailSector(1000);
  EXPECT_EQ(MakeRegionRecord(record_, handle, 1000, 200000)->kind, PartKind::Region);
}

// Table entries of any size whose file system is recognised, at their first sector or
// through a backup copy when the first sector is damaged; holes keep the threshold.
TEST_F(WalkTest, MakeRegionRecordKeepsRecognisedEntriesOfAnySizeAndReadsBackups) {
  DiskHandle handle;
  ASSERT_TRUE(OpenFromPartInfo(handle, record_));
  auto with = [](Sector s, size_t at, uint8_t v) {
    s[at] = v;
    return s;
  };
  Sector fat32 = with(Fat32Boot(), 14, 32);  // 32 reserved sectors: the copy at 6 is inside
  Sector ntfs_short = NtfsBoot();
  // Setting the total-sectors field at offset 40 to 19999 lets this NTFS fit a 20000-sector entry
  // with its copy in the last sector. The default NtfsBoot length puts its copy at 204799, as the
  // cases below use.
  Put64(ntfs_short.data() + 40, 19999);
  // Holes below the threshold give nothing even when they hold a boot sector. Entries of any size
  // give a record when a file system is recognised, and a large entry gives a None record
  // otherwise.
  struct Case {
    const char* name;
    uint64_t start, count;
    RegionSource source;
    std::vector<std::pair<uint64_t, Sector>> sectors;  // offset from start -> content
    std::optional<FsType> fs;                          // nullopt: no record
    uint64_t boot_from = 0;                            // offset of the copy kept
  } cases[] = {
      {"small hole with a boot sector",
       10000,
       20000,
       RegionSource::kHole,
       {{0, NtfsBoot()}},
       std::nullopt},
      {"small entry, ntfs", 10000, 20000, RegionSource::kEntry, {{0, ntfs_short}}, FsType::Ntfs},
      {"small entry, nothing recognised",
       10000,
       20000,
       RegionSource::kEntry,
       {{0, TableSector({})}},
       std::nullopt},
      {"large entry, nothing recognised", 10000, 300000, RegionSource::kEntry, {}, FsType::None},
      {"ntfs byte 13 damaged, backup behind its own length",
       10000,
       300000,
       RegionSource::kEntry,
       {{0, with(NtfsBoot(), 13, 3)}, {204799, NtfsBoot()}},
       FsType::Ntfs,
       204799},
      {"ntfs zeroed, backup in the entry's last sector",
       10000,
       20000,
       RegionSource::kEntry,
       {{19999, ntfs_short}},
       FsType::Ntfs,
       19999},
      {"ntfs backup whose length disagrees",
       10000,
       20000,
       RegionSource::kEntry,
       {{19999, NtfsBoot()}},
       std::nullopt},
      {"fat32 byte 13 damaged, backup at 6",
       10000,
       20000,
       RegionSource::kEntry,
       {{0, with(fat32, 13, 0)}, {6, fat32}},
       FsType::Fat32,
       6},
      {"fat32 copy at 6 outside the reserved sectors",
       10000,
       20000,
       RegionSource::kEntry,
       {{6, Fat32Boot()}},
       std::nullopt},
      {"exfat byte 109 damaged, backup at 12",
       10000,
       20000,
       RegionSource::kEntry,
       {{0, with(ExfatBoot(), 109, 0x20)}, {12, ExfatBoot()}},
       FsType::Exfat,
       12},
      {"exfat damaged, no backup",
       10000,
       20000,
       RegionSource::kEntry,
       {{0, with(ExfatBoot(), 109, 0x20)}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every offset any case may use is zeroed first, so a boot sector left at the same start by an
    // earlier case cannot be found.
    for (uint64_t lba : {0, 6, 12, 19999, 204799}) Put(c.start + lba, Sector{});
    for (const auto& [offset, sector] : c.sectors) Put(c.start + offset, sector);
    const auto made = MakeRegionRecord(record_, handle, c.start, c.count, c.source);
    // Whether a record is made must match the case; for a None record the boot sector is not
    // checked.
    ASSERT_EQ(made.has_value(), c.fs.has_value());
    if (!made) continue;
    EXPECT_EQ(made->fs_type, *c.fs);
    EXPECT_EQ(made->start_lba, c.start);
    if (*c.fs == FsType::None) continue;
    Sector expected{};
    // The expected boot sector is the copy at boot_from, or zeros if the case wrote none there.
    for (const auto& [offset, sector] : c.sectors)
      if (offset == c.boot_from) expected = sector;
    EXPECT_EQ(made->boot_sector, expected);
    // FindRegionBootSector reports the offset of the copy it used: 0 for an intact first sector,
    // otherwise 6, 12 or the entry's last sector.
    EXPECT_EQ(FindRegionBootSector(handle, c.start, c.count).offset, c.boot_from);
  }
}

}  // namespace
}  // namespace salvor
