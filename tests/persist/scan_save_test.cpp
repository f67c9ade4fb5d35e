// Scan-save files: the data file and the index in their formats, what a damaged or
// crafted file does to the loader, and the saves of a folder (listing, finding, deleting,
// moving to another device).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "carving/carved_hit.h"
#include "carving/rules/exfat_dir_run.h"
#include "fs/ntfs/indx.h"
#include "persist/save_data_file.h"
#include "persist/save_index.h"
#include "persist/scan_saves.h"
#include "platform/platform.h"
#include "results/node_table.h"
#include "scan/pipeline.h"
#include "scan/structure_hits.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;
// Sectors per block of the scan map. A hit at LBA x belongs to block x / kBlock, so the hit at
// kBlock + 8 lies in block 1, and a device of 4 * kBlock sectors has four blocks.
constexpr uint64_t kBlock = 16384;

// Serializes a view through a sink that appends each chunk to one buffer and returns true. If
// WriteScanSaveData reports failure, the calling test fails, but the partial buffer is still
// returned.
std::vector<uint8_t> Encode(const ScanSaveView& view) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(WriteScanSaveData(view, [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  }));
  return out;
}

// Parses the bytes from memory as if read from a save file. device_sectors is the size of the
// device the save is loaded for, and the loader fits the block map and the hits to it.
LoadScanSaveResult Load(const std::vector<uint8_t>& bytes, uint64_t device_sectors) {
  MemoryInputFile file(bytes);
  return LoadScanSave(file, device_sectors);
}

// A scan state with one hit of every kind that carries something, over four blocks.
struct Fixture {
  // One state byte per block. 2 marks a block examined, 1 a block taken by the reader, and 0 one
  // not read; the loader turns 1 into 0, as the round trip checks.
  std::vector<uint8_t> map{2, 2, 1, 0};
  // One hit list per block, indexed like map. Block 0 gets three hits, block 1 gets five, and
  // blocks 2 and 3 get none.
  std::vector<HitList> hits{4};
  // Saved as the save's indx_files; the per-field test replaces these with one node of its own.
  std::vector<FileNode> nodes;

  Fixture() {
    auto sector = std::make_shared<SectorCopyNote>();
    sector->bytes[0] = 0xEB;
    sector->bytes[510] = 0x55;
    // Hit fields in order are type code, status, LBA, size and annotation. This hit carries a
    // sector copy whose two set bytes are checked after loading.
    hits[0].push_back({kStructNtfsBoot, 0, 63, 0, sector});
    auto record = std::make_shared<LooseFileRecord>();
    record->number = 40;
    record->parent = 5;
    record->name = u"report.docx";
    record->mapping_pairs = {0x31, 0x02, 0x10, 0x20, 0x00};
    record->real_size = 5000;
    record->state = 1;
    auto file_note = std::make_shared<FileRecordNote>();
    file_note->record = record;
    hits[0].push_back({kStructFileRecord, 0, 100, 0, file_note});
    auto indx = std::make_shared<IndxRecordNote>();
    indx->parent = 77;
    hits[0].push_back({kStructIndx, 0, 200, 0, indx});
    auto fat = std::make_shared<FatDirNote>();
    fat->summary.own_cluster = 9;
    fat->summary.parent_cluster = 3;
    fat->summary.normal_entries = 4;
    hits[1].push_back({kStructFatDir, 0, kBlock + 8, 0, fat});
    auto exfat = std::make_shared<ExfatDirNote>();
    exfat->summary.lba = kBlock + 16;
    exfat->summary.sectors = 2;
    hits[1].push_back({kStructExfatDir, kHitSized, kBlock + 16, 1024, exfat});
    // Two hits of type 12, one with a two-text annotation and one with none, so both a present and
    // an absent note are encoded.
    hits[1].push_back({12, kHitSized, kBlock + 40, 12345, BuildAnnotation(u"Canon", u"EOS")});
    hits[1].push_back({12, kHitSized, kBlock + 90, 777, nullptr});
    hits[1].push_back({kStructFatTable, kHitSized, kBlock + 100, 4096, nullptr});
    // A block taken by the reader but not examined has no hits and must be read again.
    FileNode named;
    named.number = 3;
    named.size = 99;
    // 260 UTF-16 units is the longest name kept; the next node's 261 units come back as an empty
    // name.
    named.name = std::u16string(260, u'n');
    nodes.push_back(named);
    FileNode too_long;
    too_long.name = std::u16string(261, u'x');
    nodes.push_back(too_long);
  }
  // next_lba and the range stop at two and three blocks, short of the four-block map.
  ScanSaveView View() const {
    ScanSaveView v;
    v.disk_description = u"Test disk";
    v.block_map = map;
    v.next_lba = 2 * kBlock;
    v.range_start = 0;
    v.range_end = 3 * kBlock;
    v.hits_by_block = hits;
    v.indx_files = nodes;
    return v;
  }
};

TEST(ScanSaveData, RoundTripKeepsHitsAndTheirNotes) {
  Fixture f;
  const auto bytes = Encode(f.View());
  // Loaded for a device of exactly four blocks, so nothing is trimmed or added.
  const auto result = Load(bytes, 4 * kBlock);
  ASSERT_TRUE(result.save) << result.error;
  const LoadedScanSave& s = *result.save;
  EXPECT_EQ(s.disk_description, u"Test disk");
  EXPECT_EQ(s.block_map, (std::vector<uint8_t>{2, 2, 0, 0}));  // taken becomes not read
  EXPECT_EQ(s.next_lba, 2 * kBlock);
  ASSERT_EQ(s.hits_by_block.size(), 4u);
  ASSERT_EQ(s.hits_by_block[0].size(), 3u);
  ASSERT_EQ(s.hits_by_block[1].size(), 5u);
  const auto* sector = SectorCopyOf(s.hits_by_block[0][0]);
  ASSERT_TRUE(sector);
  EXPECT_EQ((*sector)[0], 0xEB);
  EXPECT_EQ((*sector)[510], 0x55);
  const auto* rec = dynamic_cast<const FileRecordNote*>(s.hits_by_block[0][1].annotation.get());
  ASSERT_TRUE(rec && rec->record);
  EXPECT_EQ(rec->record->name, u"report.docx");
  EXPECT_EQ(rec->record->mapping_pairs, (std::vector<uint8_t>{0x31, 0x02, 0x10, 0x20, 0x00}));
  EXPECT_EQ(rec->record->real_size, 5000u);
  EXPECT_EQ(rec->record->parent, 5u);
  EXPECT_EQ(dynamic_cast<const IndxRecordNote*>(s.hits_by_block[0][2].annotation.get())->parent,
            77u);
  const auto* fat = dynamic_cast<const FatDirNote*>(s.hits_by_block[1][0].annotation.get());
  ASSERT_TRUE(fat);
  EXPECT_EQ(fat->summary.own_cluster, 9u);
  EXPECT_EQ(fat->summary.parent_cluster, 3u);
  EXPECT_EQ(fat->summary.normal_entries, 4);
  const auto* exfat = dynamic_cast<const ExfatDirNote*>(s.hits_by_block[1][1].annotation.get());
  ASSERT_TRUE(exfat);
  // Compares the loaded exFAT summary with the one the fixture built, LBA kBlock + 16 and 2
  // sectors.
  EXPECT_EQ(exfat->summary,
            f.hits[1][1].annotation
                ? dynamic_cast<const ExfatDirNote*>(f.hits[1][1].annotation.get())->summary
                : ExfatDirSummary{});
  const auto* texts = dynamic_cast<const FileAnnotation*>(s.hits_by_block[1][2].annotation.get());
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->slots[0], u"Canon");
  EXPECT_EQ(texts->slots[1], u"EOS");
  EXPECT_EQ(s.hits_by_block[1][2].size, 12345u);
  EXPECT_FALSE(s.hits_by_block[1][3].annotation);
  EXPECT_EQ(s.hits_by_block[1][4].type_code, kStructFatTable);
  EXPECT_EQ(s.hits_by_block[1][4].status, kHitSized);
  ASSERT_EQ(s.indx_files.size(), 2u);
  EXPECT_EQ(*s.indx_files[0].name, std::u16string(260, u'n'));
  EXPECT_EQ(s.indx_files[0].size, 99u);
  EXPECT_TRUE(s.indx_files[1].name->empty());  // 261 units do not fit
}

// Some fields of the stored node carry a different meaning by kind of node. Each named
// field lands in the stored field it always used and comes back as itself after a load.
TEST(ScanSaveData, EachSharedNodeFieldComesBackAsWhatItWas) {
  // Each case builds a node, gives the four stored fields its image must have, and checks the node
  // read back from a save.
  struct Case {
    const char* what;
    void (*make)(FileNode&);
    FileNodeImage stored;  // only extra_len, start_lba, file_count and flags are compared
    void (*check)(const FileNode&);
  };
  // Builds an expected image from the four compared fields; every other field keeps its default
  // and is not compared.
  auto stored = [](uint32_t extra, uint64_t start, uint32_t files, uint16_t flags) {
    FileNodeImage image;
    image.extra_len = extra;
    image.start_lba = start;
    image.file_count = files;
    image.flags = flags;
    return image;
  };
  // The kind shows in the stored flags as the cases expect: File as 0x0008, DeletedDir as 0x0010,
  // Dir as both, and DeletedFile as neither.
  constexpr uint16_t kFile = 0x0008;
  constexpr uint16_t kDeletedDir = 0x0010;
  const Case cases[] = {
      {"FAT file: first cluster and start",
       [](FileNode& n) {
         n.SetKind(NodeKind::File);
         n.first_cluster = 40;
         n.start_lba = 9000;
       },
       stored(40, 9000, 0, kFile),
       [](const FileNode& n) {
         EXPECT_EQ(n.first_cluster, 40u);
         EXPECT_EQ(n.start_lba, 9000u);
       }},
      {"NTFS file: the length of its mapping pairs is stored, the pairs are not",
       [](FileNode& n) {
         n.SetKind(NodeKind::File);
         n.runs = {0x31, 0x02, 0x10, 0x20, 0x00};
         n.start_lba = 7000;
       },
       stored(5, 7000, 0, kFile),
       [](const FileNode& n) {
         EXPECT_TRUE(n.runs.empty());
         EXPECT_EQ(n.runs_format, RunsFormat::MappingPairs);
         EXPECT_EQ(n.start_lba, 7000u);
       }},
      {"placeholder for a missing parent",
       [](FileNode& n) {
         n.SetKind(NodeKind::DeletedDir);
         n.parent = NodeTable::kLost;
         n.missing_parent = 1234;
       },
       stored(0, 1234, 0, kDeletedDir),
       [](const FileNode& n) {
         EXPECT_EQ(n.missing_parent, 1234u);
         EXPECT_EQ(n.start_lba, 0u);
       }},
      {"placeholder for a directory run: a start, no missing parent",
       [](FileNode& n) {
         n.SetKind(NodeKind::DeletedDir);
         n.parent = NodeTable::kRoot;
         n.start_lba = 5555;
       },
       stored(0, 5555, 0, kDeletedDir),
       [](const FileNode& n) {
         EXPECT_EQ(n.missing_parent, 0u);
         EXPECT_EQ(n.start_lba, 5555u);
       }},
      {"directory: files below",
       [](FileNode& n) {
         n.SetKind(NodeKind::Dir);
         n.file_count = 7;
       },
       stored(0, 0, 7, kDeletedDir | kFile),
       [](const FileNode& n) {
         EXPECT_EQ(n.file_count, 7u);
         EXPECT_EQ(n.lead_bytes, 0u);
       }},
      {"carved video: extents and the bytes before the first packet",
       [](FileNode& n) {
         n.SetKind(NodeKind::File);
         n.runs_format = RunsFormat::Extents;
         n.runs.assign(32, 1);
         n.start_lba = 300;
         n.lead_bytes = 128;
       },
       stored(32, 300, 128, kFile | 0x0040),
       [](const FileNode& n) {
         EXPECT_EQ(n.runs_format, RunsFormat::Extents);
         EXPECT_EQ(n.lead_bytes, 128u);
         EXPECT_EQ(n.file_count, 0u);
         EXPECT_EQ(n.start_lba, 300u);
       }},
      {"NTFS file with a resident attribute list",
       [](FileNode& n) {
         n.SetKind(NodeKind::DeletedFile);
         n.runs_format = RunsFormat::AttrList;
         n.runs.assign(53, 2);
         n.attr_list_bytes = 48;
       },
       stored(53, 48, 0, 0x0400),
       [](const FileNode& n) {
         EXPECT_EQ(n.runs_format, RunsFormat::AttrList);
         EXPECT_EQ(n.attr_list_bytes, 48u);
         EXPECT_EQ(n.start_lba, 0u);
       }},
      {"NTFS file with a non-resident attribute list",
       [](FileNode& n) {
         n.SetKind(NodeKind::File);
         n.runs_format = RunsFormat::AttrListPairs;
         n.runs.assign(4, 3);
         n.start_lba = 8000;
       },
       stored(4, 8000, 0, kFile | 0x0400 | 0x1000),
       [](const FileNode& n) {
         EXPECT_EQ(n.runs_format, RunsFormat::AttrListPairs);
         EXPECT_EQ(n.attr_list_bytes, 0u);
         EXPECT_EQ(n.start_lba, 8000u);
       }},
      {"NTFS extension record holding the sized segment",
       [](FileNode& n) {
         n.SetKind(NodeKind::File);
         n.flags.Set(NodeFlag::Hidden);
         n.runs.assign(6, 4);
         n.sized_segment = true;
       },
       stored(6, 1, 0, kFile | NodeFlag::Hidden),
       [](const FileNode& n) {
         EXPECT_TRUE(n.sized_segment);
         EXPECT_EQ(n.start_lba, 0u);
       }},
  };
  // Each case is checked twice. First comes the image ImageOfNode makes; then a full encode and
  // load with the node as the only indx file, comparing the start slot and flag bits before the
  // case's own checks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileNode node;
    node.name = u"item";
    c.make(node);
    const FileNodeImage image = ImageOfNode(node);
    EXPECT_EQ(image.extra_len, c.stored.extra_len);
    EXPECT_EQ(image.start_lba, c.stored.start_lba);
    EXPECT_EQ(image.file_count, c.stored.file_count);
    EXPECT_EQ(image.flags, c.stored.flags);

    Fixture f;
    f.nodes = {node};
    const auto result = Load(Encode(f.View()), 4 * kBlock);
    ASSERT_TRUE(result.save) << result.error;
    ASSERT_EQ(result.save->indx_files.size(), 1u);
    const FileNode& back = result.save->indx_files[0];
    EXPECT_EQ(ImageOfNode(back).start_lba, image.start_lba);
    EXPECT_EQ(back.flags.bits(), node.flags.bits());
    c.check(back);
  }
}

TEST(ScanSaveData, FitsToTheDeviceItIsLoadedFor) {
  Fixture f;
  const auto bytes = Encode(f.View());
  // One block: the second block's hits lie outside the device.
  const auto small = Load(bytes, kBlock);
  ASSERT_TRUE(small.save) << small.error;
  // The map is trimmed to block 0. Block 1's five hits count as dropped, and the saved range_end
  // of 3 * kBlock is clipped to the device.
  EXPECT_EQ(small.save->block_map, (std::vector<uint8_t>{2}));
  EXPECT_EQ(small.save->hits_by_block.size(), 1u);
  EXPECT_EQ(small.save->dropped_hits, 5u);
  EXPECT_LE(small.save->range_end, kBlock);
  // Larger: the new blocks are not read yet.
  const auto large = Load(bytes, 10 * kBlock + 1);
  ASSERT_TRUE(large.save) << large.error;
  // 10 * kBlock + 1 sectors need 11 blocks, the last one partial. Saved blocks keep their states,
  // and blocks 4 to 10 start as 0.
  EXPECT_EQ(large.save->block_map.size(), 11u);
  EXPECT_EQ(large.save->block_map[1], 2);
  EXPECT_EQ(large.save->block_map[10], 0);
}

TEST(ScanSaveData, EveryTruncationIsRefusedWithAReason) {
  Fixture f;
  const auto bytes = Encode(f.View());
  // Every prefix, from the empty one to one byte short of the whole file, must fail with a
  // nonempty message.
  for (size_t n = 0; n < bytes.size(); ++n) {
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    const auto result = Load(cut, 4 * kBlock);
    EXPECT_FALSE(result.save) << "accepted at " << n;
    EXPECT_FALSE(result.error.empty());
  }
}

TEST(ScanSaveData, RandomDamageNeverCrashes) {
  Fixture f;
  const auto bytes = Encode(f.View());
  // A fixed seed makes each run damage the same bytes, so a failure repeats.
  std::mt19937 random(20261214);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> damaged = bytes;
    // One to eight writes of a random byte at random offsets; a write may put back the byte
    // already there.
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] = random() & 0xFF;
    const auto result = Load(damaged, 4 * kBlock);
    if (!result.save) {
      EXPECT_FALSE(result.error.empty());
      continue;
    }
    // An accepted file must still be consistent: each hit sits in the block its LBA names, and
    // that block is marked examined.
    for (size_t b = 0; b < result.save->hits_by_block.size(); ++b)
      for (const HitEntry& h : result.save->hits_by_block[b]) {
        EXPECT_EQ(h.lba / kBlock, b);
        EXPECT_EQ(result.save->block_map[b], 2);
      }
  }
}

// Little-endian writer for crafted files.
struct Bytes {
  std::vector<uint8_t> v;
  Bytes& Raw(std::string_view s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  // Writes the low `width` bytes of value, least significant first, so U(0x0102, 2) appends 02 01.
  Bytes& U(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Bytes& Zeros(size_t n) {
    v.insert(v.end(), n, 0);
    return *this;
  }
};

// Header with an empty description and a one-block map marked examined.
Bytes Header(uint32_t hits) {
  // Layout as written: magic, a four-byte description length 0, a four-byte map length 1, the map
  // byte 2, two eight-byte zeros, kBlock in eight bytes, then the four-byte hit count; hit records
  // follow.
  Bytes b;
  b.Raw("ZQD4").U(0, 4).U(1, 4).U(2, 1).U(0, 8).U(0, 8).U(kBlock, 8).U(hits, 4);
  return b;
}

TEST(ScanSaveData, CraftedFilesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong magic", Bytes().Raw("ZQX4").Zeros(40).v});
  // A description length of 514 bytes is refused as too long, and 3 as odd, not a whole number of
  // UTF-16 units.
  cases.push_back({"long description", Bytes().Raw("ZQD4").U(514, 4).Zeros(600).v});
  cases.push_back({"odd description", Bytes().Raw("ZQD4").U(3, 4).Zeros(600).v});
  // 0x800001 one-byte map entries is one past 8 MiB.
  cases.push_back({"map over 8 MiB", Bytes().Raw("ZQD4").U(0, 4).U(0x800001, 4).Zeros(64).v});
  // A map byte of 3 lies outside the states 0 to 2.
  cases.push_back({"bad map byte", Bytes().Raw("ZQD4").U(0, 4).U(1, 4).U(3, 1).Zeros(40).v});
  // 0xFFFFFFFF hits cannot fit in the 30 bytes that follow, so the count must be refused rather
  // than allocated.
  cases.push_back({"hit count beyond the file", Header(0xFFFFFFFF).Zeros(30).v});
  cases.push_back(
      {"text without terminator",
       Header(1).U(12, 1).U(5, 1).U(10, 8).U(1, 8).U(1, 1).Raw(std::string(280, 'A')).U(0, 4).v});
  cases.push_back({"FILE name too long", Header(1)
                                             .U(224, 1)
                                             .U(0, 1)
                                             .U(10, 8)
                                             .U(0, 8)
                                             .Zeros(24)
                                             .U(300, 2)
                                             .U(0, 2)
                                             .Zeros(17)
                                             .Zeros(600)
                                             .U(0, 4)
                                             .v});
  // 1000 nodes declared with only 100 bytes left.
  cases.push_back({"node count beyond the file", Header(0).U(1000, 4).Zeros(100).v});
  // After 67 zero bytes of node fields comes the name length in bytes; 3 is odd.
  cases.push_back({"odd node name", Header(0).U(1, 4).Zeros(67).U(3, 4).Zeros(3).v});
  // 522 bytes is 261 units, one past the 260 units (520 bytes) kept in the round trip.
  cases.push_back({"node name over 520 bytes", Header(0).U(1, 4).Zeros(67).U(522, 4).Zeros(522).v});
  for (const Case& c : cases) {
    const auto result = Load(c.bytes, 4 * kBlock);
    EXPECT_FALSE(result.save) << c.what;
    // Every refusal must say "damaged" in its message.
    EXPECT_NE(result.error.find("damaged"), std::string::npos) << c.what << ": " << result.error;
  }
}

TEST(ScanSaveData, OversizedFragmentItemsAreSkippedAndHitsOutsideTheMapDropped) {
  // A video hit with a fragment list whose first item holds 0x100000 values, then an
  // ordinary item; then a hit beyond the device and one in a block never examined.
  Bytes b = Header(3);
  // Hit record: type in 1 byte, status in 1, LBA in 8, size in 8, then a fragment list of 2 items.
  b.U(203, 1).U(kHitSized, 1).U(8, 8).U(100, 8).U(2, 4);
  // The first item declares kSaveMaxFragmentValues values and carries them all as four-byte zeros,
  // plus five trailing bytes. The loader skips it but goes on reading.
  b.U(kSaveMaxFragmentValues, 4).Zeros(size_t{kSaveMaxFragmentValues} * 4 + 5);
  // The second item has one value, 7, and the same five trailing bytes.
  b.U(1, 4).U(7, 4).Zeros(5);
  // LBA 50 * kBlock lies beyond the two-block device, so this hit is dropped.
  b.U(12, 1).U(kHitSized, 1).U(50 * kBlock, 8).U(10, 8).U(0, 1);
  // kBlock + 3 is in block 1, which the one-byte map never marked examined; it is dropped too,
  // making two drops.
  b.U(12, 1).U(kHitSized, 1).U(kBlock + 3, 8).U(10, 8).U(0, 1);
  b.U(0, 4);
  // The device has two blocks, so the map grows by block 1, not yet read.
  const auto result = Load(b.v, 2 * kBlock);
  ASSERT_TRUE(result.save) << result.error;
  ASSERT_EQ(result.save->hits_by_block[0].size(), 1u);
  EXPECT_EQ(result.save->hits_by_block[0][0].type_code, 203);
  EXPECT_TRUE(result.save->hits_by_block[1].empty());
  EXPECT_EQ(result.save->dropped_hits, 2u);
}

TEST(SaveIndex, RoundTripAndValidity) {
  SaveIndexEntry e;
  e.scan_mode = 1;
  e.range_start = 2048;
  e.range_sectors = 4096;
  e.device_sectors = 1 << 20;
  e.read_success_rate = u"100%";
  e.share_scanned = u"50%";
  e.save_time = u"2026-12-14 02:15:58";
  e.description = u"disk.img";
  e.disk_description = u"disk.img";
  e.device_path = u"file:/tmp/disk.img";
  e.kind = 8;
  e.target_path = u"/tmp/disk.img";
  e.data_file = u"Save_20261214_021558.dat";
  const auto bytes = EncodeSaveIndex({e, e});
  // The index is an eight-byte header plus one fixed-size record per entry, so the byte count is
  // exact.
  ASSERT_EQ(bytes.size(), 8 + 2 * kSaveIndexEntryBytes);
  const auto back = DecodeSaveIndex(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1], e);

  auto bad_length = bytes;
  bad_length.pop_back();
  // One byte short is no whole number of entries.
  EXPECT_FALSE(DecodeSaveIndex(bad_length));
  auto bad_header = bytes;
  // Changing header byte 5 makes the header unrecognized.
  bad_header[5] = '6';
  EXPECT_FALSE(DecodeSaveIndex(bad_header));
  auto no_terminator = bytes;
  // Fills the 520 bytes from offset 1660 of the first entry with 'a'. That leaves a 260-unit field
  // with no zero unit, which must be refused.
  for (size_t i = 0; i < 260 * 2; ++i) no_terminator[8 + 1660 + i] = 'a';
  EXPECT_FALSE(DecodeSaveIndex(no_terminator));
}

// A session over a device of `blocks` blocks with the first `examined` done.
std::shared_ptr<ScanSession> Session(const std::string& image, uint64_t blocks, uint64_t examined) {
  auto s = std::make_shared<ScanSession>();
  s->device.device_path = s->device.target_path = platform::FromNativePath(image);
  s->device.description = s->device.disk_description = u"disk.img";
  s->device.kind = PartKind::Image;
  // A device of blocks * kBlock sectors, with device_sectors and sector_count equal.
  s->device.device_sectors = s->device.sector_count = blocks * kBlock;
  s->mode = 1;
  s->map.Reset(s->device.device_sectors);
  s->found.assign(blocks, HitList{});
  // The first `examined` blocks are marked; the rest keep the state Reset gave them.
  for (uint64_t b = 0; b < examined; ++b) s->map.Set(b, BlockMap::kExamined);
  s->range = SweepRangeOf(s->device);
  return s;
}

class SaveStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creates the saves folder and a one-byte file at the image path.
    fs::create_directories(dir_ / "saves");
    image_ = (dir_ / "disk.img").string();
    std::ofstream(image_).put('x');
  }
  test::TempDir tmp_;
  // Declaration order matters: tmp_ is built first, then dir_ from its path, then store_ from
  // dir_/saves.
  fs::path dir_ = tmp_.path();
  std::string image_;
  ScanSaveStore store_{platform::FromNativePath((dir_ / "saves").string())};
};

TEST_F(SaveStoreTest, SavesAreListedFoundAndLoaded) {
  auto empty = Session(image_, 0, 0);
  // A session of zero blocks still gets an index entry but no data file, so ListSaves shows none.
  ASSERT_TRUE(store_.SaveScan(*empty, 1000));
  EXPECT_EQ(store_.ReadIndex().size(), 1u);
  EXPECT_TRUE(store_.ListSaves().empty());  // an empty map writes no data file

  auto first = Session(image_, 4, 1);
  ASSERT_TRUE(store_.SaveScan(*first, 2000));
  auto second = Session(image_, 4, 3);
  // Block 0 gets a sized hit, and block 1 a deferred hit at kBlock + 9.
  second->found[0].push_back({12, kHitSized, 5, 10, nullptr});
  second->found[1].push_back({12, kHitDeferred, kBlock + 9, 0, nullptr});
  ASSERT_TRUE(store_.SaveScan(*second, 3000));
  EXPECT_EQ(store_.ListSaves().size(), 2u);
  const auto found = store_.FindSaveForDevice(second->device);
  ASSERT_TRUE(found);
  // Index 2 counts the empty save at 0; the newest matching save wins over the one at 1.
  EXPECT_EQ(found->index, 2u);  // the newer save
  // 25% is one block of four, the block that stays examined after the load below, not the three
  // marked in the session.
  EXPECT_EQ(found->entry.share_scanned, u"25%");
  EXPECT_TRUE(store_.ListSaves()[0].data_path.find(u"/saves/Save_") != std::u16string::npos);

  auto resumed = Session(image_, 4, 0);
  std::string error;
  // LoadInto fills the session from the data file; when it returns false, error holds the reason.
  ASSERT_TRUE(store_.LoadInto(*resumed, found->data_path, error)) << error;
  // The block whose hit still waited for later data is examined again, and so are the
  // blocks after it that the hit's size rule reads.
  EXPECT_EQ(resumed->map.Get(0), BlockMap::kExamined);
  EXPECT_EQ(resumed->map.Get(1), BlockMap::kNotRead);
  EXPECT_EQ(resumed->map.Get(2), BlockMap::kNotRead);
  ASSERT_EQ(resumed->found[0].size(), 1u);
  // The deferred hit is not kept, and block 1 is examined again.
  EXPECT_TRUE(resumed->found[1].empty());
}

TEST_F(SaveStoreTest, DeleteRemovesOnlyASaveFileInsideTheFolder) {
  auto session = Session(image_, 2, 1);
  ASSERT_TRUE(store_.SaveScan(*session, 1000));
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "Save_1.dat").put('k');
  std::ofstream(dir_ / "saves" / "notes.txt").put('k');
  fs::create_symlink(outside / "Save_1.dat", dir_ / "saves" / "Save_link.dat");

  // Entries naming a link, a path outside and a file that is no save.
  std::vector<SaveIndexEntry> entries = store_.ReadIndex();
  ASSERT_EQ(entries.size(), 1u);
  const std::u16string real = entries[0].data_file;
  // Three copies of the real entry name a link inside the folder, a path climbing out of it, and a
  // file without the Save_ name.
  for (const char16_t* name : {u"Save_link.dat", u"../outside/Save_1.dat", u"notes.txt"}) {
    SaveIndexEntry e = entries[0];
    e.data_file = name;
    entries.push_back(e);
  }
  {
    // Rewrites the index with all four entries through the platform's replacing-file writer,
    // finished by Commit.
    auto file = platform::CreateReplacingFile(store_.Folder(), ScanSaveStore::kIndexName);
    const auto bytes = EncodeSaveIndex(entries);
    ASSERT_TRUE(file->Write(bytes.data(), bytes.size()) && file->Commit());
  }
  EXPECT_EQ(store_.ListSaves().size(), 2u);  // the link and the path outside are not listed
  // Deleting from the highest index down keeps lower indices naming the same entries. Each call
  // succeeds, yet none of the three files is removed.
  for (int i = 3; i >= 1; --i) EXPECT_TRUE(store_.DeleteSave(static_cast<size_t>(i)));
  EXPECT_TRUE(fs::exists(outside / "Save_1.dat"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "saves" / "Save_link.dat"));
  EXPECT_TRUE(fs::exists(dir_ / "saves" / "notes.txt"));
  // Index 0 is the real save: its data file goes and the index empties, so a second delete of 0
  // fails.
  ASSERT_TRUE(store_.DeleteSave(0));
  EXPECT_FALSE(fs::exists(dir_ / "saves" / platform::ToNativePath(real)));
  EXPECT_TRUE(store_.ReadIndex().empty());
  EXPECT_FALSE(store_.DeleteSave(0));
}

TEST_F(SaveStoreTest, MovedToADeviceOfAnotherSize) {
  auto session = Session(image_, 4, 4);
  // Every block is examined and holds one sized hit one sector past its start.
  for (uint64_t b = 0; b < 4; ++b)
    session->found[b].push_back({12, kHitSized, b * kBlock + 1, 9, nullptr});
  ASSERT_TRUE(store_.SaveScan(*session, 1000));
  const std::string other = (dir_ / "other.img").string();
  std::ofstream(other).put('y');
  auto target = Session(other, 2, 0);
  target->device.description = target->device.disk_description = u"other.img";
  ASSERT_TRUE(store_.MoveSaveToDevice(0, target->device, 5000));
  const auto found = store_.FindSaveForDevice(target->device);
  ASSERT_TRUE(found);
  // The entry now carries the new device's 2 * kBlock sectors and no longer matches the old
  // device.
  EXPECT_EQ(found->entry.device_sectors, 2 * kBlock);
  EXPECT_FALSE(store_.FindSaveForDevice(session->device));
  std::string error;
  // Loading for two blocks keeps blocks 0 and 1 examined with their hits and drops the other two.
  ASSERT_TRUE(store_.LoadInto(*target, found->data_path, error)) << error;
  EXPECT_EQ(target->map.Blocks(), 2u);
  EXPECT_EQ(target->map.CountOf(BlockMap::kExamined), 2u);
  EXPECT_EQ(target->found.size(), 2u);
  EXPECT_EQ(target->found[1].size(), 1u);
  const auto loaded = LoadScanSave(found->data_path, 2 * kBlock);
  ASSERT_TRUE(loaded.save);
  // The data file itself now carries the new disk description.
  EXPECT_EQ(loaded.save->disk_description, u"other.img");
}

}  // namespace
}  // namespace salvor
