// Sector classification: the structure code of a sector by the first rule that decides,
// the FAT directory switch, the names shown for the codes, and the structure handlers
// over a hand-built image and over a corpus disk whose partition table was wiped.
#include "scan/sector_classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/le_bytes.h"
#include "base/strings.h"
#include "carving/catalogue.h"
#include "device/sector_builders.h"
#include "device/sector_reader.h"
#include "fs/ntfs/indx.h"
#include "fs/ntfs/known_runs.h"
#include "fs/record_builder.h"
#include "scan/pipeline.h"
#include "scan/scan_settings.h"
#include "scan/structure_hits.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using test::Sector;

constexpr uint16_t kDate = (44 << 9) | (3 << 5) | 14;  // 2024-03-14
constexpr uint16_t kTime = (10 << 11) | (20 << 5);
constexpr uint64_t kNtfsTime = 0x01DA000000000000ull;

// Writes the low `width` bytes of `v` least significant first. For example, PutLe(p, 0x1A4, 4)
// stores A4 01 00 00; callers pass widths of 2, 4 or 8.
void PutLe(uint8_t* p, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Real MBRs and boot sectors begin with code, not zeros.
Sector WithBootCode(Sector s) {
  // A nonzero start keeps the sector from being zero-led. The zero-led cases clear these two bytes
  // again to show that a table is still found without boot code.
  s[0] = 0x33;
  s[1] = 0xC0;
  return s;
}

// A sector whose first partition entry has type 0x07, starts at `start` and spans `size` sectors,
// led by boot code so it is not zero-led.
Sector Table(uint32_t start, uint32_t size) {
  return WithBootCode(test::TableSector({{0, 0x07, start, size}}));
}

// A FAT directory entry in the 8.3 form.
void PutShortEntry(uint8_t* e, const char* name11, uint8_t attr, uint32_t cluster) {
  // Standard 8.3 entry layout: the eleven name bytes, the attribute at 11, then times and dates at
  // their usual offsets.
  std::memcpy(e, name11, 11);
  e[11] = attr;
  PutLe(e + 0x0E, kTime, 2);
  PutLe(e + 0x10, kDate, 2);
  PutLe(e + 0x12, kDate, 2);
  // FAT32 splits the first cluster in two: the high 16 bits go at 0x14 and the low 16 bits at
  // 0x1A.
  PutLe(e + 0x14, cluster >> 16, 2);
  PutLe(e + 0x16, kTime, 2);
  PutLe(e + 0x18, kDate, 2);
  PutLe(e + 0x1A, cluster & 0xFFFF, 2);
}

// The first sector of a subdirectory of cluster 7: ".", ".." and one file.
Sector FatDirSector() {
  Sector s{};
  // The "." entry names the directory's own cluster 7, which the handler test reads back as
  // own_cluster. ".." gives 0, the value FAT uses when the parent is the root.
  PutShortEntry(&s[0], ".          ", 0x10, 7);
  PutShortEntry(&s[32], "..         ", 0x10, 0);
  PutShortEntry(&s[64], "PHOTO   JPG", 0x20, 9);
  // File size of PHOTO.JPG, at offset 0x1C of its entry (64 + 0x1C in the sector).
  PutLe(&s[64 + 0x1C], 4000, 4);
  return s;
}

// A FILE record as it lies on the disk (sequence numbers at the sector ends).
std::vector<uint8_t> FileRecord(uint32_t number, const std::u16string& name) {
  // The third FileName argument is the parent, which the handler test checks as 5. Build(true)
  // yields the on-disk form with the sector ends swapped out.
  return test::RecordBuilder(number)
      .StdInfo(kNtfsTime, kNtfsTime)
      .FileName(name, 1, 5)
      .ResidentData({'h', 'i'})
      .Build(true);
}

// Only the first 512 bytes are kept, so `bytes` must hold at least one sector.
Sector FirstSector(const std::vector<uint8_t>& bytes) {
  Sector s{};
  std::copy_n(bytes.begin(), s.size(), s.begin());
  return s;
}

// An INDX record listing one file of `parent`, protected by its sequence numbers.
std::vector<uint8_t> IndxRecord(uint32_t parent, const std::u16string& name, uint64_t size) {
  std::vector<uint8_t> b(kIndxRecordSize, 0);
  std::memcpy(b.data(), "INDX", 4);
  // The update sequence array lies at 0x28. It has 9 slots: the sequence number itself plus one
  // saved pair for each of the 8 sectors.
  PutLe(&b[4], 0x28, 2);
  PutLe(&b[6], 9, 2);
  PutLe(&b[0x18], 0x28, 4);  // entries from 0x40
  size_t pos = 0x40;
  // Entry length is 16 header bytes plus a 66-byte file name key plus the UTF-16 name, rounded up
  // to 8. For "budget.doc": 82 + 20 = 102, which rounds up to 104.
  const size_t len = (82 + 2 * name.size() + 7) & ~size_t{7};
  // The listed file's own record reference; the key length stored next counts only the name
  // attribute, 66 + 2 × characters.
  PutLe(&b[pos], 60, 8);
  PutLe(&b[pos + 8], len, 2);
  PutLe(&b[pos + 10], 66 + 2 * name.size(), 2);
  // The key opens with the parent reference, which IndxRecordNote::parent reports as 77 or 88
  // below.
  PutLe(&b[pos + 16], parent, 8);
  PutLe(&b[pos + 24], kNtfsTime, 8);
  PutLe(&b[pos + 32], kNtfsTime, 8);
  // Allocated and real size at key offsets 40 and 48, then the file attribute flags at key offset
  // 56.
  PutLe(&b[pos + 56], size, 8);
  PutLe(&b[pos + 64], size, 8);
  PutLe(&b[pos + 72], 0x20, 4);
  // Name length in UTF-16 units, then name namespace 1, then the name itself at key offset 66.
  b[pos + 80] = static_cast<uint8_t>(name.size());
  b[pos + 81] = 1;
  for (size_t i = 0; i < name.size(); ++i) PutLe(&b[pos + 82 + 2 * i], name[i], 2);
  pos += len;
  // The closing entry is 16 bytes long, and flag 2 marks it as the last entry, which ends the
  // walk.
  PutLe(&b[pos + 8], 16, 2);  // the closing entry
  PutLe(&b[pos + 12], 2, 2);
  // Sequence number 7. The loop below saves each sector's last two bytes into the array and puts 7
  // there, so a reader has to restore all eight sectors. The torn copy breaks sector 3 by writing
  // 9 instead.
  PutLe(&b[0x28], 7, 2);
  for (size_t s = 1; s <= 8; ++s) {
    b[0x28 + 2 * s] = b[s * 512 - 2];
    b[0x28 + 2 * s + 1] = b[s * 512 - 1];
    PutLe(&b[s * 512 - 2], 7, 2);
  }
  return b;
}

// The first sectors of a FAT32 table: media entries, then `links` from entry 2 on.
std::vector<uint8_t> FatTable(size_t sectors, const std::vector<uint32_t>& links) {
  // A FAT32 table of `sectors` sectors with four-byte entries. Entry i + 2 holds links[i]; for
  // example, {3, end, 5, end} chains cluster 2 to 3 and cluster 4 to 5.
  std::vector<uint8_t> t(sectors * 512, 0);
  // Entries 0 and 1 hold the media and end-of-chain markers that real FAT32 tables begin with.
  PutLe(&t[0], 0x0FFFFFF8, 4);
  PutLe(&t[4], 0x0FFFFFFF, 4);
  for (size_t i = 0; i < links.size(); ++i) PutLe(&t[8 + 4 * i], links[i], 4);
  return t;
}

// Each case gives a sector, the LBA it was found at and the FAT directory switch. The expected
// codes show the order of rules: a table beats a boot sector, the LBA decides MBR against EBR and
// whether a GPT header counts, and anything unmatched gets 234.
TEST(SectorClassifier, FirstDecidingRuleGivesTheCode) {
  Sector ntfs_table = test::NtfsBoot();
  {
    // Copies the partition entries and the 55 AA signature (bytes 446 to 509) over an NTFS boot
    // sector, so one sector matches two rules.
    const Sector t = Table(2048, 204800);
    std::copy(t.begin() + 446, t.begin() + 510, ntfs_table.begin() + 446);
  }
  Sector zero_led = Table(2048, 204800);
  zero_led[0] = zero_led[1] = 0;
  Sector zero_led_no_table = zero_led;
  // Byte 4 of the first partition entry is its type. With type 0 no entry is in use, so the sector
  // is only a 55 AA sector.
  zero_led_no_table[446 + 4] = 0;  // entry type 0: no partition

  const std::vector<uint8_t> record = FileRecord(40, u"report.docx");
  Sector file = FirstSector(record);
  Sector file_4096 = file;
  // Each variant changes one FILE header field of the same record: used size at 24, allocated size
  // at 28, first attribute offset at 20, first attribute type at 56. The cases show which values
  // still give 224.
  PutLe(&file_4096[28], 4096, 4);
  Sector file_attr_40 = file;
  PutLe(&file_attr_40[56], 0x40, 4);
  Sector file_used_odd = file;
  PutLe(&file_used_odd[24], 0x1A4, 4);
  Sector file_used_big = file;
  PutLe(&file_used_big[24], 1032, 4);
  Sector file_attr_at_48 = file;
  PutLe(&file_attr_at_48[20], 48, 2);
  Sector file_end_marker = file;
  PutLe(&file_end_marker[56], 0xFFFFFFFF, 4);

  // Nothing but the signature is set, and that alone classifies as INDX. "EFI PART" counts as a
  // GPT header only at LBA 1.
  Sector indx{};
  std::memcpy(indx.data(), "INDX", 4);
  Sector gpt{};
  std::memcpy(gpt.data(), "EFI PART", 8);
  Sector text{};
  std::memcpy(text.data(), "Plain text that is no structure", 31);

  struct Case {
    const char* what;
    Sector sector;
    uint64_t lba;
    bool fat_dirs;
    uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"table at LBA 0 is the MBR", Table(2048, 204800), 0, false, 221},
      {"the same table elsewhere is an EBR", Table(2048, 204800), 63, false, 222},
      {"NTFS boot sector", test::NtfsBoot(), 2048, false, 223},
      {"FAT16 boot sector", test::Fat16Boot(), 63, false, 226},
      {"FAT32 boot sector", test::Fat32Boot(), 2048, false, 227},
      {"exFAT boot sector", test::ExfatBoot(), 2048, false, 230},
      {"boot sector that is also a table is an EBR", ntfs_table, 2048, false, 222},
      {"... and the MBR at LBA 0", ntfs_table, 0, false, 221},
      {"55 AA alone", test::TableSector({}), 5, false, 234},
      {"zero-led table at LBA 0 is still the MBR", zero_led, 0, false, 221},
      {"zero-led table elsewhere is still an EBR", zero_led, 63, true, 222},
      {"zero-led sector with 55 AA and no table", zero_led_no_table, 63, false, 234},
      {"FILE record", file, 3000, false, 224},
      {"FILE record ending at its first attribute", file_end_marker, 3000, false, 224},
      {"FILE allocated 4096", file_4096, 3000, false, 234},
      {"FILE first attribute 0x40", file_attr_40, 3000, false, 234},
      {"FILE used size not a multiple of 8", file_used_odd, 3000, false, 234},
      {"FILE used size above 1024", file_used_big, 3000, false, 234},
      {"FILE first attribute at 48", file_attr_at_48, 3000, false, 234},
      {"INDX record", indx, 7000, false, 225},
      {"GPT header at LBA 1", gpt, 1, false, 232},
      {"EFI PART at LBA 2 is no GPT header", gpt, 2, false, 234},
      {"FAT directory sector with the switch on", FatDirSector(), 900, true, 229},
      {"FAT directory sector with the switch off", FatDirSector(), 900, false, 234},
      {"text", text, 900, true, 234},
  };
  // Code 229 is returned only when the switch is on; with it off the same directory sector falls
  // through to 234.
  for (const Case& c : cases)
    EXPECT_EQ(ClassifySector(c.sector, c.lba, c.fat_dirs), c.expected) << c.what;
}

// A FAT32 target always qualifies. Any other device qualifies only below 0x19000000 sectors. A
// record with a volume path is instead judged by its own sector count against a lower limit, which
// lies between 0x4000000 and 0x5000000.
TEST(SectorClassifier, FatDirectorySwitchFollowsTheDevice) {
  struct Case {
    const char* what;
    FsType fs_type;
    bool volume;
    uint64_t sectors;
    uint64_t device_sectors;
    bool expected;
  };
  constexpr uint64_t k2T = uint64_t{1} << 32;
  const std::vector<Case> cases = {
      {"FAT32 target of any size", FsType::Fat32, false, k2T, 2 * k2T, true},
      {"small disk", FsType::None, false, 1 << 20, 1 << 20, true},
      {"disk just below the limit", FsType::None, false, 0x19000000 - 1, 0x19000000 - 1, true},
      {"disk at the limit", FsType::None, false, 0x19000000, 0x19000000, false},
      {"disk of 2^32 sectors and more", FsType::None, false, k2T, k2T + 5, false},
      {"small volume on a large disk", FsType::Ntfs, true, 0x4000000, 0x40000000, true},
      {"volume at its limit on a large disk", FsType::Ntfs, true, 0x5000000, 0x40000000, false},
      {"large partition without a volume path", FsType::Ntfs, false, 0x4000000, 0x40000000, false},
  };
  for (const Case& c : cases) {
    PartInfo device;
    device.fs_type = c.fs_type;
    // A non-empty path marks the record as a volume; without one, the device's sector count
    // decides.
    if (c.volume) device.volume_path = u"/dev/sdz1";
    device.sector_count = c.sectors;
    device.device_sectors = c.device_sectors;
    EXPECT_EQ(WantsFatDirClassification(device), c.expected) << c.what;
  }
}

TEST(SectorClassifier, StructureNames) {
  // Names come from the catalogue, so it is built first. Codes 229, 232 and 234 all show as "***".
  BuildCatalogue();
  const std::vector<std::pair<uint32_t, std::u16string>> cases = {
      {221, u"MBR"},
      {223, u"NTFS DBR"},
      {224, u"FILE RECORD"},
      {225, u"DIR ENTRY"},
      {228, u"FAT32 FAT Table"},
      {231, u"Exfat dir entry"},
      {229, u"***"},
      {232, u"***"},
      {234, u"***"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(StructureName(code), name) << code;
}

// What a hand-built disk image holds, by LBA.
class HandBuiltImage {
 public:
  // A zero-filled image of `sectors` × 512 bytes. The Put overloads place data by LBA, at byte
  // offset lba × 512.
  explicit HandBuiltImage(uint64_t sectors) : bytes_(sectors * 512, 0) {}
  void PutBytes(uint64_t offset, const uint8_t* data, size_t size) {
    std::memcpy(bytes_.data() + offset, data, size);
  }
  void Put(uint64_t lba, const uint8_t* data, size_t size) { PutBytes(lba * 512, data, size); }
  void Put(uint64_t lba, const Sector& s) { Put(lba, s.data(), s.size()); }
  void Put(uint64_t lba, const std::vector<uint8_t>& v) { Put(lba, v.data(), v.size()); }
  // The whole image goes to disk.img in `dir`; the stream flushes when it closes on return.
  std::filesystem::path Write(const test::TempDir& dir) const {
    const auto path = dir / "disk.img";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes_.data()),
              static_cast<std::streamsize>(bytes_.size()));
    return path;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A whole-disk record: sector_count equals device_sectors, and the path doubles as the
// description.
PartInfo DiskRecord(const std::filesystem::path& path, uint64_t sectors) {
  PartInfo record;
  record.device_path = record.description = Utf8ToUtf16(path.string());
  record.sector_count = record.device_sectors = sectors;
  record.kind = PartKind::Disk;
  return record;
}

// The hits of one block and the FILE record count its context held after BlockDone.
struct HandledBlock {
  HitList hits;
  uint32_t file_records = 0;
};

// Offers every sector of the image's blocks to the handlers as the handling thread does.
std::vector<HandledBlock> RunHandlers(const PartInfo& device, const ScanSettings& settings,
                                      ScanProgressRecord& counters,
                                      const std::shared_ptr<FsParseContext>& parse,
                                      std::vector<std::string>* block_hashes = nullptr) {
  // Every sector goes to both handlers, the FAT table handler first. ScanStarts comes before the
  // first sector and ScanEnds after the last block.
  const std::vector<std::shared_ptr<SectorHandler>> handlers = {MakeFatTableHandler(),
                                                                MakeStructureHandler()};
  for (const auto& h : handlers) h->ScanStarts(device, settings);
  DiskHandle handle;
  EXPECT_TRUE(OpenFromPartInfo(handle, device));
  std::vector<uint8_t> data(kBlockDataBytes);
  std::vector<HandledBlock> out;
  // Steps one whole block at a time, so the device's sector count is a multiple of kBlockSectors
  // in these tests.
  for (uint64_t lba = 0; lba < device.device_sectors; lba += kBlockSectors) {
    EXPECT_TRUE(ReadSectors(handle, lba, kBlockSectors, data.data()));
    // The hash taken before handling is compared afterwards, proving the handlers read records
    // without writing into the shared block.
    const std::string before = test::Sha256Bytes(data.data(), data.size());
    HandledBlock block;
    // One context per block: this block's hit list, counters shared across all blocks, the parse
    // context shared with the test, no session, and the device's FAT directory switch.
    BlockContext context{data.data(), lba, &device, &settings, block.hits,
                         counters,    0,   parse,   nullptr,   WantsFatDirClassification(device)};
    for (uint64_t i = 0; i < kBlockSectors; ++i)
      for (const auto& h : handlers) h->Sector(data.data() + i * 512, lba + i, context);
    // BlockDone runs after the block's last sector; file_records is only read after it.
    for (const auto& h : handlers) h->BlockDone(context);
    block.file_records = context.file_records;
    if (block_hashes)
      block_hashes->push_back(before == test::Sha256Bytes(data.data(), data.size()) ? "unchanged"
                                                                                    : "changed");
    out.push_back(std::move(block));
  }
  for (const auto& h : handlers) h->ScanEnds();
  Close(handle);
  return out;
}

// Hits in the order found, as pairs, so whole sequences compare in one assertion.
std::vector<std::pair<uint32_t, uint64_t>> CodesAndLbas(const HitList& hits) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (const HitEntry& h : hits) out.emplace_back(h.type_code, h.lba);
  return out;
}

// First hit with this code at this LBA, or nullptr if there is none.
const HitEntry* HitAt(const HitList& hits, uint32_t code, uint64_t lba) {
  for (const HitEntry& h : hits)
    if (h.type_code == code && h.lba == lba) return &h;
  return nullptr;
}

// The parsed record attached to a FILE hit, or nullptr if there is no hit or the annotation is of
// another kind.
const LooseFileRecord* RecordOf(const HitEntry* hit) {
  if (!hit) return nullptr;
  const auto* note = dynamic_cast<const FileRecordNote*>(hit->annotation.get());
  return note ? note->record.get() : nullptr;
}

TEST(StructureHandler, HitsOfAHandBuiltDisk) {
  BuildCatalogue();
  // Four blocks: structures in the first, records that run across the block ends, and a
  // FAT32 table whose second copy lies two blocks further on.
  constexpr uint64_t kSectors = 4 * kBlockSectors;
  // kBlockSectors is 16384 (kBigFat's note gives 2 × 16384 + 232 = 33000). Block 0 spans LBAs 0 to
  // 16383, block 1 up to 32767, block 2 up to 49151, and block 3 up to 65535.
  HandBuiltImage image(kSectors);
  image.Put(0, Table(2048, 204800));
  Sector gpt{};
  std::memcpy(gpt.data(), "EFI PART", 8);
  image.Put(1, gpt);
  image.Put(63, Table(63, 204800));
  image.Put(2048, test::NtfsBoot());
  image.Put(2100, test::Fat16Boot());
  image.Put(2200, test::Fat32Boot());
  image.Put(2300, test::ExfatBoot());
  Sector zero_led = Table(2048, 204800);
  zero_led[0] = zero_led[1] = 0;
  image.Put(2400, zero_led);
  image.Put(3000, FileRecord(40, u"report.docx"));
  std::vector<uint8_t> large_record = FileRecord(41, u"large.bin");
  // Allocated size 4096 makes this record fail the FILE rule, so no hit appears at 3002.
  PutLe(&large_record[28], 4096, 4);
  image.Put(3002, large_record);
  image.Put(4000, FileRecord(0, u"$MFT"));  // inside an MFT already parsed
  image.Put(4002, FileRecord(1, u"$MFTMirr"));
  // A record with no file name gets no hit at 4100, like the records at 4000 and 4002.
  image.Put(4100, test::RecordBuilder(42).StdInfo(kNtfsTime, kNtfsTime).Build(true));  // no name
  image.Put(5000, IndxRecord(77, u"budget.doc", 50'000'000));
  std::vector<uint8_t> torn = IndxRecord(78, u"torn.doc", 50'000'000);
  // The last two bytes of sector 3 no longer match the sequence number 7. No hit appears at 5100,
  // and torn.doc is missing from indx_files.
  PutLe(&torn[3 * 512 - 2], 9, 2);
  image.Put(5100, torn);
  image.Put(6000, FatDirSector());
  std::vector<uint8_t> small_fat = FatTable(32, {3, 0x0FFFFFFF, 5, 0x0FFFFFFF});
  image.Put(7000, small_fat);
  image.Put(7032, small_fat);
  // Entries 2 and 3 both point to cluster 5; the expected hits contain nothing at 7100.
  image.Put(7100, FatTable(1, {5, 5}));
  // Starts in block 0's last sector, so its second sector lies in block 1.
  image.Put(kBlockSectors - 1, FileRecord(43, u"straddle.txt"));
  // Starts three sectors before block 2 and runs on into it; its hit belongs to block 1.
  image.Put(2 * kBlockSectors - 3, IndxRecord(88, u"across.doc", 60'000'000));
  constexpr uint64_t kBigFat = 2 * kBlockSectors + 232;  // 33000
  constexpr uint64_t kBigFatSectors = 20000;
  std::vector<uint8_t> big_fat = FatTable(16, {0x0FFFFFFF, 0x0FFFFFFF, 9, 0x0FFFFFFF, 11});
  image.Put(kBigFat, big_fat);
  // The second copy, 20000 sectors on, lies in block 3. Block 3 yields no hit, and neither does
  // 7032; the distance to the copy gives the table's size.
  image.Put(kBigFat + kBigFatSectors, big_fat);

  test::TempDir dir;
  const auto path = image.Write(dir);
  test::UnchangedGuard unchanged(path);
  const PartInfo device = DiskRecord(path, kSectors);
  const auto parse = std::make_shared<FsParseContext>();
  // Registers the MFT as a run starting at LBA 4000, so the records at 4000 and 4002 count as
  // already parsed and yield no hits.
  parse->ntfs_runs.RegisterMftRuns({salvor::Run{0, 1, 4000, 8}});
  ScanSettings settings;
  settings.show_while_scanning = 0;
  ScanProgressRecord counters;
  std::vector<std::string> hashes;
  const auto blocks = RunHandlers(device, settings, counters, parse, &hashes);

  ASSERT_EQ(blocks.size(), 4u);
  using Hits = std::vector<std::pair<uint32_t, uint64_t>>;
  ASSERT_EQ(CodesAndLbas(blocks[0].hits), (Hits{{221, 0},
                                                {232, 1},
                                                {222, 63},
                                                {223, 2048},
                                                {226, 2100},
                                                {227, 2200},
                                                {230, 2300},
                                                {222, 2400},
                                                {224, 3000},
                                                {225, 5000},
                                                {229, 6000},
                                                {228, 7000},
                                                {224, kBlockSectors - 1}}));
  ASSERT_EQ(CodesAndLbas(blocks[1].hits), (Hits{{225, 2 * kBlockSectors - 3}}));
  ASSERT_EQ(CodesAndLbas(blocks[2].hits), (Hits{{228, kBigFat}}));
  EXPECT_TRUE(blocks[3].hits.empty());
  // The count covers 3000 and the straddling record; the record at 3002 with allocated size 4096
  // yields none.
  EXPECT_EQ(blocks[0].file_records, 2u);
  EXPECT_EQ(blocks[1].file_records, 0u);
  EXPECT_EQ(hashes, std::vector<std::string>(4, "unchanged")) << "fix-ups stay out of the block";

  const HitList& first = blocks[0].hits;
  // Tables and boot sectors carry the sector as found.
  const std::vector<std::pair<uint64_t, Sector>> copies = {
      {0, Table(2048, 204800)},  {63, Table(63, 204800)},   {2048, test::NtfsBoot()},
      {2100, test::Fat16Boot()}, {2200, test::Fat32Boot()}, {2300, test::ExfatBoot()},
  };
  for (const auto& [lba, sector] : copies) {
    const auto it =
        std::find_if(first.begin(), first.end(), [&](const HitEntry& h) { return h.lba == lba; });
    const auto* copy = SectorCopyOf(*it);
    ASSERT_NE(copy, nullptr) << lba;
    EXPECT_EQ(*copy, sector) << lba;
  }
  // A GPT header hit carries no annotation, unlike tables and boot sectors.
  EXPECT_EQ(HitAt(first, 232, 1)->annotation, nullptr);

  const LooseFileRecord* report = RecordOf(HitAt(first, 224, 3000));
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->name, u"report.docx");
  EXPECT_EQ(report->number, 40u);
  // The 5 passed to FileName in FileRecord.
  EXPECT_EQ(report->parent, 5u);
  const LooseFileRecord* straddle = RecordOf(HitAt(first, 224, kBlockSectors - 1));
  ASSERT_NE(straddle, nullptr) << "the record's second sector is read from the device";
  EXPECT_EQ(straddle->name, u"straddle.txt");
  EXPECT_EQ(straddle->number, 43u);

  auto parent = [](const HitEntry* hit) {
    const auto* note = hit ? dynamic_cast<const IndxRecordNote*>(hit->annotation.get()) : nullptr;
    return note ? note->parent : 0u;
  };
  EXPECT_EQ(parent(HitAt(first, 225, 5000)), 77u);
  EXPECT_EQ(parent(HitAt(blocks[1].hits, 225, 2 * kBlockSectors - 3)), 88u);
  std::vector<std::u16string> listed;
  // indx_files gathers the files named by every INDX record that passed its sequence check, across
  // all blocks.
  for (const FileNode& node : parse->indx_files.Copy()) listed.push_back(node.name.value_or(u""));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"across.doc", u"budget.doc"}));

  const auto* dir_note = dynamic_cast<const FatDirNote*>(HitAt(first, 229, 6000)->annotation.get());
  ASSERT_NE(dir_note, nullptr);
  EXPECT_EQ(dir_note->summary.shape, FatDirSummary::kDotEntries);
  EXPECT_EQ(dir_note->summary.own_cluster, 7u);

  const HitEntry* small_table = HitAt(first, 228, 7000);
  // The small table is sized by its second copy 32 sectors on: 32 × 512 bytes.
  EXPECT_EQ(small_table->status, kHitSized);
  EXPECT_EQ(small_table->size, 32u * 512);
  const HitEntry* big_table = HitAt(blocks[2].hits, 228, kBigFat);
  EXPECT_EQ(big_table->status, kHitSized);
  EXPECT_EQ(big_table->size, kBigFatSectors * 512) << "measured past the block from the device";

  EXPECT_EQ(counters.ebr_count, 2u);  // at 63, and the zero-led one at 2400
  EXPECT_EQ(counters.ntfs_boot_count, 1u);
  EXPECT_EQ(counters.fat_boot_count, 2u);
  EXPECT_EQ(counters.exfat_boot_count, 1u);
  EXPECT_EQ(counters.file_record_count, 2u);
  EXPECT_EQ(counters.indx_count, 2u);
  EXPECT_EQ(counters.fat_dir_count, 1u);
  // The handlers count structures only; files_found stays zero.
  EXPECT_EQ(counters.files_found, 0u);
}

TEST(StructureHandler, GptHeaderRequestsItsPartitionsDuringASamplingPass) {
  // The first two LBAs of the pipeline's sample queue below are 16384 and 32768, and kSectors is
  // 49152.
  constexpr uint64_t kSectors = 3 * kBlockSectors;
  HandBuiltImage image(kSectors);
  Sector header{};
  std::memcpy(header.data(), "EFI PART", 8);
  image.Put(1, header);
  // Entries 0..15 lie in sectors 2..5, four to a sector; the 17th is never looked at.
  const std::vector<std::pair<size_t, uint64_t>> firsts = {
      {0, 20000},     // in range: its block is asked for
      {1, 0},         // unused
      {2, kSectors},  // past the device
      {15, 40000},    // the last entry read
      {16, 30000},    // sector 6
  };
  for (const auto& [index, first] : firsts) {
    std::vector<uint8_t> entry(128, 0);
    entry[0] = 0xAF;  // some type GUID
    // Each 128-byte GPT entry holds its first LBA at 32 and last LBA at 40. Entry 0 starts at
    // 20000, in the block from 16384; entry 15 starts at 40000, in the block from 32768.
    PutLe(&entry[32], first, 8);
    PutLe(&entry[40], first + 100, 8);
    image.PutBytes(2 * 512 + index * 128, entry.data(), entry.size());
  }
  test::TempDir dir;
  const auto path = image.Write(dir);
  test::UnchangedGuard unchanged(path);

  auto session = std::make_shared<ScanSession>();
  session->device = DiskRecord(path, kSectors);
  session->settings.show_while_scanning = 0;
  session->mode = kModeDeep;
  std::vector<uint64_t> without_sampling, with_sampling;
  // The handling step runs as the scan's handling thread, once reading has ended, so the
  // reader takes nothing from the queue meanwhile.
  session->examiner_thread = [&](std::shared_ptr<ScanSession> s) {
    while (!s->reading_finished.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Block 0 is read once and offered twice, first without and then with sampling, to the same
    // handler.
    DiskHandle handle;
    if (!OpenFromPartInfo(handle, s->device)) return;
    std::vector<uint8_t> data(kBlockDataBytes);
    ReadSectors(handle, 0, kBlockSectors, data.data());
    Close(handle);
    const auto handler = MakeStructureHandler();
    handler->ScanStarts(s->device, s->settings);
    for (bool sampling : {false, true}) {
      s->sampling.store(sampling);
      HitList hits;
      ScanProgressRecord counters;
      // The session pointer lets the handler add blocks to s->queue; the context in RunHandlers
      // passes none.
      BlockContext context{data.data(), 0, &s->device,    &s->settings, hits,
                           counters,    0, s->fs_context, s.get()};
      // Only the header sector at LBA 1 is offered. The entries in sectors 2 to 5 are reached
      // through the header itself.
      handler->Sector(data.data() + 512, 1, context);
      EXPECT_EQ(CodesAndLbas(hits), (std::vector<std::pair<uint32_t, uint64_t>>{{232, 1}}));
      (sampling ? with_sampling : without_sampling) = s->queue.Snapshot();
    }
    handler->ScanEnds();
  };
  // The scan thread runs the replaced examiner_thread; Join waits for it, so both snapshots are
  // filled before the checks.
  StartScanThread(session);
  session->Join();
  EXPECT_TRUE(without_sampling.empty());
  // Requests appear only while sampling, one per block start: 16384 for entry 0 and 32768 for
  // entry 15. The entry starting past the device adds nothing.
  EXPECT_EQ(with_sampling, (std::vector<uint64_t>{kBlockSectors, 2 * kBlockSectors}));
}

TEST(StructureHandler, LostPartitionsDiskThroughTheHandlingThreadsBlockStep) {
  SALVOR_REQUIRE_CORPUS();
  BuildCatalogue();
  test::TempDir dir;
  const auto image = test::UnpackCorpusImage("generated/lost-partitions-mbr.img.gz", dir.path());
  if (!image) GTEST_SKIP() << "generated/lost-partitions-mbr.img.gz is not in the corpus";
  test::UnchangedGuard unchanged(*image);
  const uint64_t sectors = std::filesystem::file_size(*image) / 512;

  auto session = std::make_shared<ScanSession>();
  session->device = DiskRecord(*image, sectors);
  session->settings.show_while_scanning = 0;
  // The block map and one empty HitList per block have to exist before ExamineBlock records hits
  // into `found`.
  session->map.Reset(sectors);
  session->found.assign(session->map.Blocks(), HitList{});
  const std::vector<std::shared_ptr<SectorHandler>> handlers = {MakeFatTableHandler(),
                                                                MakeStructureHandler()};
  for (const auto& h : handlers) h->ScanStarts(session->device, session->settings);
  // Set on the session because ExamineBlock takes the switch from there.
  session->fat_dirs = WantsFatDirClassification(session->device);
  EXPECT_TRUE(session->fat_dirs) << "a 256 MiB disk has its FAT directories classified";
  DiskHandle handle;
  ASSERT_TRUE(OpenFromPartInfo(handle, session->device));
  std::vector<uint8_t> block(kScanBlockBytes);
  for (uint64_t lba = 0; lba < sectors; lba += kBlockSectors) {
    // ReadBlock and ExamineBlock are the handling thread's steps for one block, called here in a
    // plain loop.
    ReadBlock(*session, handle, lba, block.data());
    ExamineBlock(*session, block.data(), handlers);
  }
  for (const auto& h : handlers) h->ScanEnds();
  Close(handle);
  const HitList hits = CollectFound(*session, true, false);

  // The boot sectors of the three partitions and their backups.
  std::multimap<uint32_t, uint64_t> boots;
  for (const HitEntry& h : hits)
    if (IsBootSectorCode(h.type_code)) boots.emplace(h.type_code, h.lba);
  // NTFS keeps its backup boot sector in the partition's last sector, FAT32 at sector 6 and exFAT
  // at sector 12; each of the three partitions is found twice.
  EXPECT_EQ(boots, (std::multimap<uint32_t, uint64_t>{{223, 2048},
                                                      {223, 2048 + 204800 - 1},
                                                      {227, 206848},
                                                      {227, 206848 + 6},
                                                      {230, 356352},
                                                      {230, 356352 + 12}}));
  EXPECT_TRUE(std::is_sorted(hits.begin(), hits.end(),
                             [](const HitEntry& a, const HitEntry& b) { return a.lba < b.lba; }));

  // The NTFS boot sector says where its $MFT lies: record 0 there is "$MFT".
  const HitEntry* ntfs = HitAt(hits, 223, 2048);
  ASSERT_NE(ntfs, nullptr);
  const auto& boot = *SectorCopyOf(*ntfs);
  // MFT start = partition start + MFT cluster (8 bytes at 48) × sectors per cluster (byte 13).
  // Cluster 4 at 8 sectors per cluster, for example, gives 2048 + 32.
  const uint64_t mft_lba = 2048 + Le64(boot, 48) * boot[13];
  const LooseFileRecord* mft = RecordOf(HitAt(hits, 224, mft_lba));
  ASSERT_NE(mft, nullptr);
  EXPECT_EQ(mft->name, u"$MFT");
  EXPECT_EQ(mft->number, 0u);

  // The FAT32 volume's first table, measured up to its second copy.
  const HitEntry* fat32 = HitAt(hits, 227, 206848);
  ASSERT_NE(fat32, nullptr);
  const auto& fat_boot = *SectorCopyOf(*fat32);
  // The first FAT follows the reserved sectors, whose count is at offset 14.
  const uint64_t first_fat = 206848 + Le16(fat_boot, 14);
  const HitEntry* table = HitAt(hits, 228, first_fat);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->status, kHitSized);
  // The FAT size in sectors (4 bytes at 36) is the distance to the second copy, which is what the
  // handler measures.
  EXPECT_EQ(table->size, uint64_t{Le32(fat_boot, 36)} * 512);

  uint32_t file_records = 0, fat_dirs = 0, indx = 0;
  for (const HitEntry& h : hits) {
    file_records += h.type_code == 224;
    fat_dirs += h.type_code == 229;
    indx += h.type_code == 225;
    if (h.type_code == 224) {
      EXPECT_NE(RecordOf(&h), nullptr) << h.lba;
    }
    if (h.type_code == 229) {
      // The FAT32 partition spans 147456 sectors from 206848, so directory hits end before 354304.
      EXPECT_GE(h.lba, first_fat) << "directory sectors lie in the FAT32 volume";
      EXPECT_LT(h.lba, 206848u + 147456u);
    }
  }
  EXPECT_GT(file_records, 16u);
  EXPECT_GT(fat_dirs, 0u);
  const ScanProgressRecord& p = session->progress;
  // The EBR of the logical exFAT partition, whose boot code is zero like most tools write.
  EXPECT_NE(HitAt(hits, 222, 354304), nullptr);
  // Only the EBR at 354304, just past the FAT32 partition, is counted; the MBR at 0 is not.
  EXPECT_EQ(p.ebr_count, 1u);
  // Each boot sector count is two: the primary and its backup.
  EXPECT_EQ(p.ntfs_boot_count, 2u);
  EXPECT_EQ(p.fat_boot_count, 2u);
  EXPECT_EQ(p.exfat_boot_count, 2u);
  EXPECT_EQ(p.file_record_count, file_records);
  EXPECT_EQ(p.fat_dir_count, fat_dirs);
  EXPECT_EQ(p.indx_count, indx);
}

}  // namespace
}  // namespace salvor
