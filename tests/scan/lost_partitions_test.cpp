// Partitions found in scanned sectors: boot sectors and their backup copies, found
// partition tables, the end-of-scan list with its option and range filters, the live
// listing, the requests of a sampling pass and the pending runs of FILE-record blocks.
#include "scan/lost_partitions.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/scan_wiring.h"
#include "base/config.h"
#include "base/le_bytes.h"
#include "base/texts.h"
#include "device/boot_sector.h"
#include "device/sector_reader.h"
#include "platform/platform.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/file_run_list.h"
#include "scan/real_partitions.h"
#include "scan/scan_settings.h"
#include "scan/structure_hits.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using Sector = std::array<uint8_t, 512>;

// The disk the cases share: NTFS at 2048 (16384 sectors, backup boot sector in its last
// sector), FAT32 at 20480 (81920 sectors, backup boot sector at +6) holding five live
// and two deleted files, exFAT at 104448 (16384 sectors, backup boot region at +12).
constexpr uint64_t kNtfsStart = 2048;
constexpr uint64_t kNtfsSectors = 16384;
constexpr uint64_t kFatStart = 20480;
constexpr uint64_t kFatSectors = 81920;
constexpr uint64_t kExfatStart = 104448;
constexpr uint64_t kExfatSectors = 16384;
constexpr uint64_t kDiskSectors = 120832;

void InstallTextsAndSettings() {
  SoftTables tables = test::EnglishTables();
  LoadSettingsTable(u"Default-ParseFileSys:1", u"Default", tables.settings);
  tables.settings.MarkLoaded();
  InstallProcessTables(std::move(tables));
}

bool Sh(const std::string& command) {
  return test::RunCommand(command + " >/dev/null 2>&1") == 0;
}

std::string Quote(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// mkfs.exfat leaves the root empty, and a volume whose root holds no file is not taken
// for one: add NOTE.TXT (20 bytes in cluster 20) to the root behind its three system
// entries.
bool AddExfatFile(const std::filesystem::path& volume) {
  std::fstream f(volume, std::ios::in | std::ios::out | std::ios::binary);
  Sector boot{};
  if (!f.read(reinterpret_cast<char*>(boot.data()), 512)) return false;
  const uint64_t heap = Le32(boot, 0x58);
  const uint64_t spc = uint64_t{1} << boot[0x6D];
  const uint64_t root = heap + spc * (Le32(boot, 0x60) - 2);
  constexpr uint32_t kCluster = 20;
  const std::string data = "exfat file contents\n";
  const std::u16string name = u"NOTE.TXT";
  std::array<uint8_t, 96> set{};
  set[0] = 0x85;  // file: two secondary entries, archive attribute
  set[1] = 2;
  set[4] = 0x20;
  set[32] = 0xC0;  // stream: contiguous, name length, sizes, first cluster
  set[33] = 0x03;
  set[35] = static_cast<uint8_t>(name.size());
  const uint64_t size = data.size();
  std::memcpy(&set[32 + 8], &size, 8);
  std::memcpy(&set[32 + 20], &kCluster, 4);
  std::memcpy(&set[32 + 24], &size, 8);
  set[64] = 0xC1;  // name
  std::memcpy(&set[66], name.data(), name.size() * 2);
  uint16_t sum = 0;
  for (size_t i = 0; i < set.size(); ++i)
    if (i != 2 && i != 3) sum = static_cast<uint16_t>(((sum << 15) | (sum >> 1)) + set[i]);
  std::memcpy(&set[2], &sum, 2);
  f.seekp(static_cast<std::streamoff>(root * 512 + 96));
  f.write(reinterpret_cast<const char*>(set.data()), set.size());
  f.seekp(static_cast<std::streamoff>((heap + spc * (kCluster - 2)) * 512));
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// Builds the shared disk with the real formatting tools; empty when one is missing.
std::optional<std::filesystem::path> MakeDisk(const std::filesystem::path& dir) {
  for (const char* tool : {"mkntfs", "mkfs.fat", "mkfs.exfat", "mcopy", "mdel"})
    if (!test::ToolAvailable(tool)) return std::nullopt;
  const auto disk = dir / "disk.img";
  const auto ntfs = dir / "ntfs.img";
  const auto fat = dir / "fat.img";
  const auto exfat = dir / "exfat.img";
  const auto file = dir / "note.txt";
  std::ofstream(file) << "a few bytes of text\n";
  auto place = [&](const std::filesystem::path& volume, uint64_t lba) {
    return Sh("dd if=" + Quote(volume) + " of=" + Quote(disk) +
              " bs=512 seek=" + std::to_string(lba) + " conv=notrunc,sparse");
  };
  bool ok = Sh("truncate -s " + std::to_string(kDiskSectors * 512) + " " + Quote(disk)) &&
            Sh("truncate -s " + std::to_string(kNtfsSectors * 512) + " " + Quote(ntfs)) &&
            Sh("mkntfs -F -f -q -s 512 -c 4096 -H 255 -S 63 -p 2048 -L LostOne " + Quote(ntfs) +
               " " + std::to_string(kNtfsSectors)) &&
            Sh("truncate -s " + std::to_string(kFatSectors * 512) + " " + Quote(fat)) &&
            Sh("mkfs.fat -F 32 -s 1 " + Quote(fat)) &&
            Sh("truncate -s " + std::to_string(kExfatSectors * 512) + " " + Quote(exfat)) &&
            Sh("mkfs.exfat -L LostThree " + Quote(exfat)) && AddExfatFile(exfat);
  for (int i = 1; ok && i <= 7; ++i)
    ok = Sh("mcopy -i " + Quote(fat) + " " + Quote(file) + " ::F" + std::to_string(i) + ".TXT");
  ok = ok && Sh("mdel -i " + Quote(fat) + " ::F6.TXT ::F7.TXT") && place(ntfs, kNtfsStart) &&
       place(fat, kFatStart) && place(exfat, kExfatStart);
  if (!ok) return std::nullopt;
  std::filesystem::remove(ntfs);
  std::filesystem::remove(fat);
  std::filesystem::remove(exfat);
  return disk;
}

PartInfo ImageRecord(const std::filesystem::path& image, uint64_t sectors) {
  PartInfo record;
  record.device_path = platform::FromNativePath(image.string());
  record.kind = PartKind::Image;
  record.start_lba = 0;
  record.sector_count = sectors;
  record.device_sectors = sectors;
  record.scan_mode = kModeLostPartition;
  return record;
}

Sector ReadSector(DiskHandle& handle, uint64_t lba) {
  Sector s{};
  EXPECT_TRUE(ReadSectors(handle, lba, 1, s.data()));
  return s;
}

HitEntry SectorHit(uint8_t code, uint64_t lba, const Sector& bytes) {
  auto note = std::make_shared<SectorCopyNote>();
  note->bytes = bytes;
  return HitEntry{code, kHitSized, lba, 512, note};
}

HitEntry BootHit(DiskHandle& handle, uint64_t lba) {
  const Sector s = ReadSector(handle, lba);
  return SectorHit(static_cast<uint8_t>(BootSectorCode(s)), lba, s);
}

// A partition-table sector with the given entries (flag, type, start, size).
struct Entry {
  uint8_t flag = 0;
  uint8_t type = 0;
  uint32_t start = 0;
  uint32_t size = 0;
};
Sector TableSector(const std::vector<Entry>& entries) {
  Sector s{};
  for (size_t i = 0; i < entries.size() && i < 4; ++i) {
    uint8_t* e = s.data() + 446 + 16 * i;
    e[0] = entries[i].flag;
    e[4] = entries[i].type;
    std::memcpy(e + 8, &entries[i].start, 4);
    std::memcpy(e + 12, &entries[i].size, 4);
  }
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

// Visible files of a record's tree (names not beginning with "$"), live or deleted.
uint32_t CountFiles(const PartInfo& part, bool deleted) {
  if (!part.nodes) return 0;
  uint32_t n = 0;
  part.nodes->ForEachNode([&](FileNode& node) {
    if (!node.IsDir() && node.name && !node.name->empty() && (*node.name)[0] != u'$' &&
        node.IsDeleted() == deleted)
      ++n;
  });
  return n;
}

// Starts of the records in list order, each record listed once per listing.
std::multiset<uint64_t> LiveStarts(const std::vector<PartInfo>& list) {
  std::multiset<uint64_t> starts;
  for (const auto& p : list)
    if (!p.nodes || p.nodes->listing_mode != ListingMode::DeletedOnly) starts.insert(p.start_lba);
  return starts;
}

class LostPartitionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InstallTextsAndSettings();
    app::ConnectFileSystemsToScan();
    dir_ = new test::TempDir;
    disk_ = MakeDisk(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!disk_) GTEST_SKIP() << "mkntfs, mkfs.fat, mkfs.exfat or mtools missing";
    guard_.emplace(*disk_);
    device_ = ImageRecord(*disk_, kDiskSectors);
    session_.device = device_;
    session_.settings = ScanSettings{};
    ASSERT_TRUE(OpenFromPartInfo(handle_, device_));
  }
  void TearDown() override {
    Close(handle_);
    guard_.reset();
  }

  // The scan the found partitions belong to: its device, settings and known starts.
  ScanSession session_;

  std::vector<PartInfo> Found(HitList& hits) {
    std::vector<PartInfo> list;
    FoundPartitions(session_, handle_, hits, list);
    return list;
  }

  // Every boot sector of the disk and each backup copy.
  HitList AllBootSectors() {
    HitList hits;
    for (uint64_t lba : {kNtfsStart, kNtfsStart + kNtfsSectors - 1, kFatStart, kFatStart + 6,
                         kExfatStart, kExfatStart + 12})
      hits.push_back(BootHit(handle_, lba));
    return hits;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline std::optional<std::filesystem::path> disk_;
  std::optional<test::UnchangedGuard> guard_;
  PartInfo device_;
  DiskHandle handle_;
};

TEST_F(LostPartitionsTest, BootSectorOrItsBackupGivesThePartitionStart) {
  struct Case {
    const char* what;
    uint64_t copy_of;  // where the sector is read
    uint64_t found_at;
    std::optional<uint64_t> start;
    FsType fs;
  };
  const uint64_t ntfsBackup = kNtfsStart + kNtfsSectors - 1;  // total sectors behind the start
  const Case cases[] = {
      {"NTFS boot sector", kNtfsStart, kNtfsStart, kNtfsStart, FsType::Ntfs},
      {"NTFS backup at the volume's end", ntfsBackup, ntfsBackup, kNtfsStart, FsType::Ntfs},
      {"NTFS copy where no volume fits", kNtfsStart, 40000, std::nullopt, FsType::None},
      {"FAT32 boot sector", kFatStart, kFatStart, kFatStart, FsType::Fat32},
      {"FAT32 backup at +6", kFatStart + 6, kFatStart + 6, kFatStart, FsType::Fat32},
      {"FAT32 copy at +10", kFatStart, kFatStart + 10, std::nullopt, FsType::None},
      {"exFAT boot sector", kExfatStart, kExfatStart, kExfatStart, FsType::Exfat},
      {"exFAT backup at +12", kExfatStart + 12, kExfatStart + 12, kExfatStart, FsType::Exfat},
      {"no boot sector", kFatStart + 1, kFatStart + 1, std::nullopt, FsType::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Sector s = ReadSector(handle_, c.copy_of);
    const auto part = PartitionsFromBootSector(handle_, s, c.found_at);
    ASSERT_EQ(part.has_value(), c.start.has_value());
    if (!part) continue;
    EXPECT_EQ(part->start_lba, *c.start);
    EXPECT_EQ(part->fs_type, c.fs);
  }
  // A crafted NTFS copy whose total exceeds its position tries no wrapped start.
  Sector s = ReadSector(handle_, ntfsBackup);
  const uint64_t huge = ~uint64_t{0};
  std::memcpy(s.data() + 0x28, &huge, 8);
  EXPECT_FALSE(PartitionsFromBootSector(handle_, s, ntfsBackup));
  EXPECT_FALSE(PartitionsFromBootSector(handle_, std::span<const uint8_t>(s.data(), 100), 0));
}

TEST_F(LostPartitionsTest, BootSectorAndItsBackupGiveOnePartition) {
  HitList hits = AllBootSectors();
  std::vector<PartInfo> list;
  PartitionsFromBootSectors(handle_, hits, list);
  std::vector<std::pair<uint64_t, FsType>> got;
  for (const auto& p : list) got.emplace_back(p.start_lba, p.fs_type);
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, FsType>>{{kNtfsStart, FsType::Ntfs},
                                                           {kFatStart, FsType::Fat32},
                                                           {kExfatStart, FsType::Exfat}}));

  // The end-of-scan list too: one tree per partition, the FAT32 files once.
  hits = AllBootSectors();
  const auto found = Found(hits);
  EXPECT_EQ(LiveStarts(found), (std::multiset<uint64_t>{kNtfsStart, kFatStart, kExfatStart}));
  uint32_t live = 0;
  uint32_t deleted = 0;
  for (const auto& p : found) {
    EXPECT_EQ(p.device_path, device_.device_path);
    if (p.start_lba != kFatStart) continue;
    live += CountFiles(p, false);
    deleted += CountFiles(p, true);
  }
  EXPECT_EQ(live, 5u);
  EXPECT_EQ(deleted, 2u);
  // A second pass over the same hits adds nothing: the starts are known.
  hits = AllBootSectors();
  EXPECT_TRUE(Found(hits).empty());
}

TEST_F(LostPartitionsTest, OptionsAndScanRangeDropFoundPartitions) {
  struct Case {
    const char* what;
    uint8_t ntfs, fat, exfat;
    uint64_t device_start, device_sectors;
    std::multiset<uint64_t> starts;
  };
  const Case cases[] = {
      {"all on", 1, 1, 1, 0, kDiskSectors, {kNtfsStart, kFatStart, kExfatStart}},
      {"AnalyzeNtfs off", 0, 1, 1, 0, kDiskSectors, {kFatStart, kExfatStart}},
      {"AnalyzeFat off", 1, 0, 1, 0, kDiskSectors, {kNtfsStart, kExfatStart}},
      {"AnalyzeExfat off", 1, 1, 0, 0, kDiskSectors, {kNtfsStart, kFatStart}},
      {"range ends before FAT32", 1, 1, 1, 0, kFatStart, {kNtfsStart}},
      // A device range starting low counts from sector 0.
      {"range from 4096", 1, 1, 1, 4096, kDiskSectors - 4096, {kNtfsStart, kFatStart, kExfatStart}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    session_.starts.Clear();
    ScanSettings s;
    s.analyze_ntfs = c.ntfs;
    s.analyze_fat = c.fat;
    s.analyze_exfat = c.exfat;
    session_.settings = s;
    PartInfo device = device_;
    device.start_lba = c.device_start;
    device.sector_count = c.device_sectors;
    session_.device = device;
    HitList hits = AllBootSectors();
    EXPECT_EQ(LiveStarts(Found(hits)), c.starts);
  }
}

TEST_F(LostPartitionsTest, FoundTableEntriesPassTheFilterAndNeedABootSector) {
  // The table lies at 1024, so entry starts count from there.
  constexpr uint64_t kTable = 1024;
  const uint32_t toNtfs = kNtfsStart - kTable;
  const uint32_t toFat = kFatStart - kTable;
  const uint32_t toExfat = kExfatStart - kTable;
  struct Case {
    const char* what;
    Entry entry;
    std::optional<FsType> fs;
  };
  const Case cases[] = {
      {"FAT32 type 0x0C", {0, 0x0C, toFat, 102400}, FsType::Fat32},
      {"FAT32 type 0x0B", {0x80, 0x0B, toFat, 102400}, FsType::Fat32},
      {"NTFS type 0x07", {0, 0x07, toNtfs, 102400}, FsType::Ntfs},
      {"exFAT type 0x07", {0, 0x07, toExfat, 102400}, FsType::Exfat},
      {"type 0x07 over a FAT32 boot sector", {0, 0x07, toFat, 102400}, FsType::Fat32},
      {"Linux type 0x83", {0, 0x83, toFat, 102400}, std::nullopt},
      {"extended link 0x05", {0, 0x05, toFat, 102400}, std::nullopt},
      {"extended link 0x0F", {0, 0x0F, toFat, 102400}, std::nullopt},
      // Below the region threshold an entry stands only on a recognised boot sector.
      {"small, over a FAT32 boot sector", {0, 0x0C, toFat, 20000}, FsType::Fat32},
      {"small, no boot sector at the start", {0, 0x0C, toFat + 1, 20000}, std::nullopt},
      {"bad boot flag", {0x01, 0x0C, toFat, 102400}, std::nullopt},
      {"no start", {0, 0x0C, 0, 102400}, std::nullopt},
      {"no boot sector at the start", {0, 0x0C, toFat + 1, 102400}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HitList hits{SectorHit(kStructEbr, kTable, TableSector({c.entry}))};
    std::vector<PartInfo> list;
    PartitionsFromTables(handle_, hits, list);
    ASSERT_EQ(list.size(), c.fs ? 1u : 0u);
    if (!c.fs) continue;
    const PartInfo& p = list[0];
    EXPECT_EQ(p.fs_type, *c.fs);
    EXPECT_EQ(p.start_lba, kTable + c.entry.start);
    EXPECT_EQ(p.entry_role, 3u);
    EXPECT_EQ(p.active, c.entry.flag == 0x80 ? 1u : 0u);
    EXPECT_FALSE(p.label.empty());
    EXPECT_NE(p.volume_serial, 0u);
  }

  // One table, four entries: the Linux entry and the link are passed over, a second entry
  // for a start already listed is skipped, and the unlabelled FAT32 volume is "LocalDisk".
  HitList hits{SectorHit(kStructEbr, kTable,
                         TableSector({{0, 0x83, toNtfs, 102400},
                                      {0, 0x0C, toFat, 102400},
                                      {0x80, 0x07, toExfat, 102400},
                                      {0, 0x0C, toFat, 204800}}))};
  hits.push_back(SectorHit(kStructMbr, 0, TableSector({{0, 0x07, kNtfsStart, 102400}})));
  std::vector<PartInfo> list;
  PartitionsFromTables(handle_, hits, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].start_lba, kFatStart);
  EXPECT_EQ(list[0].sector_count, kFatSectors);  // the smaller of entry and boot sector
  EXPECT_EQ(list[0].label, GetText(u"LocalDisk"));
  EXPECT_EQ(list[1].start_lba, kExfatStart);
  EXPECT_EQ(list[1].label, u"LostThree");
  EXPECT_EQ(list[1].active, 1u);
}

TEST_F(LostPartitionsTest, StructuresOfParsedVolumesAreMarkedUsed) {
  const Sector boot = ReadSector(handle_, kNtfsStart);
  const uint64_t mft = kNtfsStart + Le64(boot, 0x30) * boot[0x0D];
  HitList hits{SectorHit(kStructNtfsBoot, kNtfsStart, boot)};
  for (uint64_t lba : {mft, mft + 2, mft + 1, uint64_t{60000}})
    hits.push_back(HitEntry{kStructFileRecord, kHitSized, lba, 1024, {}});
  hits.push_back(HitEntry{kStructFatDir, kHitSized, 70000, 512, {}});
  const auto found = Found(hits);
  ASSERT_EQ(LiveStarts(found), (std::multiset<uint64_t>{kNtfsStart}));
  std::vector<uint8_t> codes;
  for (const auto& h : hits) codes.push_back(h.type_code);
  EXPECT_EQ(codes, (std::vector<uint8_t>{kStructNtfsBoot, kNoTypeCode, kNoTypeCode,
                                         kStructFileRecord, kStructFileRecord, kStructFatDir}));
}

TEST_F(LostPartitionsTest, LiveBootSectorListsANewPartitionOnce) {
  ResultSet results;
  session_.results = &results;
  const uint32_t before = results.SlotCount();
  const Sector fatBackup = ReadSector(handle_, kFatStart + 6);
  const Sector fat = ReadSector(handle_, kFatStart);

  LiveBootSector(session_, kStructFat16Boot, fat, kFatStart);  // not listed live
  EXPECT_EQ(results.SlotCount(), before);
  session_.settings.show_while_scanning = 0;
  LiveBootSector(session_, kStructFat32Boot, fat, kFatStart);
  EXPECT_EQ(results.SlotCount(), before);
  session_.settings = ScanSettings{};

  // The backup copy lists the volume: its live tree and its deleted tree.
  LiveBootSector(session_, kStructFat32Boot, fatBackup, kFatStart + 6);
  ASSERT_EQ(results.SlotCount(), before + 2);
  EXPECT_EQ(results.Slot(before)->start_lba, kFatStart);
  EXPECT_EQ(results.Slot(before)->nodes->listing_mode, ListingMode::LiveOnly);
  EXPECT_EQ(results.Slot(before + 1)->nodes->listing_mode, ListingMode::DeletedOnly);
  uint64_t fileStart = 0;
  results.Slot(before)->nodes->ForEachNode([&](FileNode& node) {
    if (!node.IsDir() && node.start_lba != 0) fileStart = node.start_lba;
  });
  EXPECT_TRUE(session_.starts.IsFileStart(fileStart))
      << "file starts are registered for the carving";
  // The boot sector itself names a start already listed.
  LiveBootSector(session_, kStructFat32Boot, fat, kFatStart);
  EXPECT_EQ(results.SlotCount(), before + 2);

  // A volume outside the scanned range is not listed.
  session_.device.sector_count = kExfatStart;
  LiveBootSector(session_, kStructExfatBoot, ReadSector(handle_, kExfatStart), kExfatStart);
  EXPECT_EQ(results.SlotCount(), before + 2);
  session_.results = nullptr;
}

TEST_F(LostPartitionsTest, CorpusEbrFoundInTheScanGivesTheLogicalExfat) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  const auto image = test::UnpackCorpusImage("generated/lost-partitions-mbr.img.gz", dir.path());
  ASSERT_TRUE(image);
  test::UnchangedGuard unchanged(*image);
  const uint64_t sectors = std::filesystem::file_size(*image) / 512;
  const PartInfo device = ImageRecord(*image, sectors);
  DiskHandle handle;
  ASSERT_TRUE(OpenFromPartInfo(handle, device));

  // What the classifier keeps of the disk: its tables and boot sectors.
  HitList hits;
  std::vector<uint8_t> chunk(2048 * 512);
  for (uint64_t lba = 0; lba < sectors; lba += 2048) {
    ASSERT_TRUE(ReadSectors(handle, lba, 2048, chunk.data()));
    for (uint64_t i = 0; i < 2048 && lba + i < sectors; ++i) {
      Sector s;
      std::memcpy(s.data(), chunk.data() + i * 512, 512);
      uint32_t code = BootSectorCode(s);
      if (IsPartitionTable(s)) code = lba + i == 0 ? kStructMbr : kStructEbr;
      if (code != kCodeNone) hits.push_back(SectorHit(static_cast<uint8_t>(code), lba + i, s));
    }
  }

  std::vector<PartInfo> tables;
  PartitionsFromTables(handle, hits, tables);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].start_lba, 356352u);
  EXPECT_EQ(tables[0].sector_count, 167936u);
  EXPECT_EQ(tables[0].fs_type, FsType::Exfat);
  EXPECT_EQ(tables[0].label, u"LostExFAT");

  std::vector<PartInfo> found;
  ScanSession session;
  session.device = device;
  FoundPartitions(session, handle, hits, found);
  Close(handle);
  std::map<uint64_t, std::pair<std::u16string, uint32_t>> live;
  for (const auto& p : found)
    if (p.nodes && p.nodes->listing_mode != ListingMode::DeletedOnly)
      live[p.start_lba] = {p.label, CountFiles(p, false)};
  const std::map<uint64_t, std::pair<std::u16string, uint32_t>> expected{
      {2048, {u"LostNTFS", 6}}, {206848, {u"LOST_FAT32", 6}}, {356352, {u"LostExFAT", 6}}};
  EXPECT_EQ(live, expected);
}

// ---- Without a disk ------------------------------------------------------------------

TEST(AppendPickedTest, ScanModeDecidesWhichTreesOfAPartitionAreListed) {
  auto make = [] {
    PartInfo part;
    part.fs_type = FsType::Fat32;
    CreateRootAndLost(part);
    for (auto [name, kind] :
         {std::pair{u"live.txt", NodeKind::File}, std::pair{u"gone.txt", NodeKind::DeletedFile}}) {
      FileNode node;
      node.parent = NodeTable::kRoot;
      node.name = name;
      node.size = 10;
      node.start_lba = 100;
      node.SetKind(kind);
      AddNode(part, std::move(node), true);
    }
    return part;
  };
  struct Case {
    uint32_t mode;
    std::vector<std::pair<uint32_t, uint32_t>> records;  // listing mode, files
  };
  const Case cases[] = {
      {kModeLostPartition, {{ListingMode::LiveOnly, 1}, {ListingMode::DeletedOnly, 1}}},
      {kModeDeep, {{ListingMode::LiveOnly, 1}, {ListingMode::DeletedOnly, 1}}},
      {kModeDeleted, {{ListingMode::DeletedOnly, 1}}},
      {kModeRecycleBin, {{ListingMode::Whole, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<PartInfo> list;
    AppendPicked(make(), c.mode, list);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const auto& p : list)
      got.emplace_back(p.nodes->listing_mode, CountFiles(p, false) + CountFiles(p, true));
    EXPECT_EQ(got, c.records);
  }
}

TEST(SamplingRequestsTest, BootSectorsAndFileRecordRunsAskForTheirRegionsFirst) {
  PartInfo device;
  device.start_lba = 0;
  device.sector_count = device.device_sectors = 0x4000000;
  RequestQueue queue;
  queue.Push(0x3000000);  // the sampling pass already queued

  HitList hits;
  // Five FILE records two sectors apart, the first numbered 100: record 0 lies 200 before.
  for (uint32_t i = 0; i < 5; ++i) {
    auto note = std::make_shared<FileRecordNote>();
    auto record = std::make_shared<LooseFileRecord>();
    record->number = 100 + i;
    record->name = u"f.txt";
    note->record = record;
    hits.push_back(HitEntry{kStructFileRecord, kHitSized, 0x1000000 + 2 * i, 1024, note});
  }
  // An NTFS backup boot sector at 1,000,000 whose volume has 999,999 sectors: the volume
  // begins at 1; its end (the copy's own block) and the block after it are asked for too.
  Sector ntfs{};
  const uint64_t total = 999999;
  std::memcpy(ntfs.data() + 0x28, &total, 8);
  hits.push_back(SectorHit(kStructNtfsBoot, 1000000, ntfs));
  // A FAT32 boot sector whose volume would run past the device.
  Sector fat{};
  const uint32_t fatTotal = 0xFFFFFFF0;
  std::memcpy(fat.data() + 32, &fatTotal, 4);
  hits.push_back(SectorHit(kStructFat32Boot, 0x100000, fat));
  // A small FAT16 volume states its length in the 16-bit field only: its end's block and
  // the one after are asked for as for the others.
  Sector fat16{};
  const uint16_t fat16Total = 0x8000;
  std::memcpy(fat16.data() + 0x13, &fat16Total, 2);
  hits.push_back(SectorHit(kStructFat16Boot, 0x200000, fat16));
  // exFAT boot sectors ask for nothing.
  hits.push_back(SectorHit(kStructExfatBoot, 0x2000000, ntfs));

  SamplingRequests(hits, queue, device);
  // Each request goes to the front, so the last one made is read first.
  EXPECT_EQ(queue.Snapshot(), (std::vector<uint64_t>{
                                  0x20C000,  // FAT16: the block after the end's
                                  0x208000,  // FAT16: the end's block
                                  0x1FC000,  // FAT16: the block before the boot sector's
                                  0xFC000,   // the block before the FAT32 boot sector's
                                  0,         // NTFS: the volume's start (1)
                                  2015232,   // NTFS: the block after the end's
                                  1998848,   // NTFS: the end's block (1,999,999)
                                  983040,    // NTFS: the block before the copy's
                                  0xFFC000,  // FILE records: where record 0 lies
                                  0x3000000,
                              }));
}

TEST(FileRunListTest, RunsAreHandedOverOnceTheBlocksAroundThemAreExamined) {
  constexpr uint64_t B = 16384;
  FileRunList pending;
  BlockMap map;
  map.Reset(20 * B);
  const SweepRange range{0, 19 * B};
  auto fileBlock = [](uint64_t lba, uint32_t records) {
    HitList hits;
    for (uint32_t i = 0; i < records; ++i)
      hits.push_back(HitEntry{kStructFileRecord, kHitSized, lba + 2 * i, 1024, {}});
    hits.push_back(HitEntry{46, kHitSized, lba + 100, 10, {}});  // not a FILE record
    return hits;
  };
  auto lbas = [](const HitList& run) {
    std::vector<uint64_t> out;
    for (const auto& h : run) out.push_back(h.lba);
    return out;
  };
  auto examine = [&](uint64_t lba, const HitList& hits) {
    auto runs = pending.Block(lba, hits, map, range);
    map.Set(lba / B, BlockMap::kExamined);
    return runs;
  };

  // Blocks 5 and 6 hold records; block 7 without records finds the run in front of it
  // incomplete while block 4 is unread.
  EXPECT_TRUE(examine(5 * B, fileBlock(5 * B, 2)).empty());
  EXPECT_TRUE(examine(6 * B, fileBlock(6 * B, 1)).empty());
  EXPECT_TRUE(examine(7 * B, {}).empty());
  EXPECT_EQ(pending.PendingBlocks(), 2u);
  // Block 4 without records: the run behind it ends at 6, and block 7 has been examined.
  auto runs = examine(4 * B, {});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(lbas(runs[0]), (std::vector<uint64_t>{5 * B, 5 * B + 2, 6 * B}));
  EXPECT_EQ(pending.PendingBlocks(), 0u);

  // A run at the start of the range is complete in front; one at its end behind.
  examine(0, fileBlock(0, 1));
  examine(19 * B, fileBlock(19 * B, 1));
  examine(10 * B, fileBlock(10 * B, 1));
  runs = examine(1 * B, {});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(lbas(runs[0]), (std::vector<uint64_t>{0}));
  runs = examine(18 * B, {});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(lbas(runs[0]), (std::vector<uint64_t>{19 * B}));
  // Block 10 waits for both neighbours; 9 comes first (11 unread), then 11 takes it.
  EXPECT_TRUE(examine(9 * B, {}).empty());
  runs = examine(11 * B, {});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(lbas(runs[0]), (std::vector<uint64_t>{10 * B}));
  EXPECT_EQ(pending.PendingBlocks(), 0u);
}

}  // namespace
}  // namespace salvor
