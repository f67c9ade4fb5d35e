// FAT16/FAT32 parsing on small volumes and entries built in the test.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/packed_time.h"
#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_rebuild.h"
#include "fs/fat/fat_relocate.h"
#include "fs/fat/fat_runs.h"
#include "fs/fat/fat_scan.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_volume.h"
#include "results/node_table.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using Entry = std::array<uint8_t, 32>;

// Stores the low 16 bits of v little-endian and drops the rest, so Put16(p, 0x12345) writes 0x45,
// 0x23.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Little-endian 32-bit store made of two 16-bit halves, low half first: 0x00010028 becomes 28 00
// 01 00.
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// Packed FAT date: years since 1980 in bits 9-15, month in bits 5-8, day in bits 0-4.
constexpr uint16_t kDate = (44 << 9) | (3 << 5) | 14;  // 2024-03-14
// Packed FAT time: hours in bits 11-15, minutes in bits 5-10, and seconds halved in bits 0-4, so
// 29 reads back as 58 seconds.
constexpr uint16_t kTime = (10 << 11) | (20 << 5) | 29;

// Builds a 32-byte 8.3 entry; name11 must give exactly 11 bytes, padded with spaces and without a
// dot. The cluster is split into a high half at 0x14 and a low half at 0x1A, so 0x10000 | 40
// stores 1 and 40.
Entry Short(const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
  Entry e{};
  std::memcpy(e.data(), name11, 11);
  e[11] = attr;
  Put16(&e[0x0E], kTime);
  Put16(&e[0x10], kDate);
  Put16(&e[0x12], kDate);
  Put16(&e[0x14], cluster >> 16);
  Put16(&e[0x16], kTime);
  Put16(&e[0x18], kDate);
  Put16(&e[0x1A], cluster & 0xFFFF);
  Put32(&e[0x1C], size);
  return e;
}

// The long-name entries of `name` for the short entry `shortEntry`, in stored order.
std::vector<Entry> Long(std::u16string name, const Entry& shortEntry) {
  // Every long entry carries this checksum of its short entry; tests that flip it break the link
  // between the two.
  const uint8_t sum = ShortNameChecksum(shortEntry);
  // Rounds up to whole 13-unit pieces: 16 characters need 2 entries, 250 need 20 and 262 need 21.
  const size_t count = (name.size() + 12) / 13;
  // The terminator goes first, then 0xFFFF padding up to a multiple of 13. When the name fills its
  // last piece exactly, the terminator lands in a chunk that no entry writes.
  name.push_back(0);
  while (name.size() % 13) name.push_back(0xFFFF);
  // Byte offsets of the 13 UTF-16 units inside a long entry: five from 1, six from 14 and two from
  // 28.
  static constexpr size_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::vector<Entry> out;
  // Counts down so the piece holding the end of the name is stored first; an empty name gives
  // count 0 and no entries.
  for (size_t k = count; k >= 1; --k) {
    Entry e{};
    // The sequence number is k; only the first stored entry, the one with the highest number, also
    // gets the 0x40 flag.
    e[0] = static_cast<uint8_t>(k | (k == count ? 0x40 : 0));
    // Attribute 0x0F marks a long-name entry.
    e[11] = 0x0F;
    e[13] = sum;
    // Piece k holds characters (k-1)*13 through (k-1)*13+12.
    for (size_t i = 0; i < 13; ++i) Put16(&e[kOffsets[i]], name[(k - 1) * 13 + i]);
    out.push_back(e);
  }
  return out;
}

// Concatenates the groups in order and pads with zeros to at least `bytes`, one sector by default;
// longer input is never cut, so the zero tail serves as the directory's end.
std::vector<uint8_t> Join(std::initializer_list<std::vector<Entry>> groups, size_t bytes = 512) {
  std::vector<uint8_t> out;
  for (const auto& g : groups)
    for (const Entry& e : g) out.insert(out.end(), e.begin(), e.end());
  out.resize(std::max(out.size(), bytes), 0);
  return out;
}

// 0xE5 in the first name byte marks an entry as deleted, which is why the tests look for names
// such as "!EPORT.DOC".
Entry Deleted(Entry e) {
  e[0] = 0xE5;
  return e;
}

// A FAT16 boot sector: 4 sectors per cluster, one reserved sector, two 32-sector tables,
// 512 root entries; `total` sectors, in the 16-bit count when it fits.
std::array<uint8_t, 512> Fat16Boot(uint32_t total) {
  // Layout: bytes per sector at 11, sectors per cluster at 13, reserved sectors at 14, table count
  // at 16, root entries at 17, and the 16-bit or 32-bit total at 19 or 32. The media byte is at 21
  // and sectors per table at 22. 512 root entries take 32 sectors.
  std::array<uint8_t, 512> b{};
  b[0] = 0xEB;
  b[2] = 0x90;
  Put16(&b[11], 512);
  b[13] = 4;
  Put16(&b[14], 1);
  b[16] = 2;
  Put16(&b[17], 512);
  // 40000 fits the 16-bit field; 100000 leaves it zero and goes to the 32-bit field at offset 32.
  if (total < 0x10000) {
    Put16(&b[19], total);
  } else {
    Put32(&b[32], total);
  }
  b[21] = 0xF8;
  Put16(&b[22], 32);
  // Sectors per track and head count; the geometry test overwrites these to show that they do not
  // decide the type.
  Put16(&b[24], 32);
  Put16(&b[26], 64);
  // Type string at offset 54, where FAT16 boot sectors keep it.
  std::memcpy(&b[54], "FAT16   ", 8);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// A FAT32 volume image with one sector per cluster, written to a file as it is built.
class Fat32Image {
 public:
  // Each table holds clusters+2 four-byte entries rounded up to whole sectors. For 1000 clusters
  // that is 4008 bytes, or 8 sectors, and the volume is 32 + 16 + 1000 = 1048 sectors.
  Fat32Image(uint32_t clusters, uint32_t spc = 1) : spc_(spc) {
    fat_sectors_ = ((clusters + 2) * 4 + 511) / 512;
    total_ = 32 + 2 * fat_sectors_ + clusters * spc;
    boot_.fill(0);
    boot_[0] = 0xEB;
    boot_[2] = 0x90;
    Put16(&boot_[11], 512);
    boot_[13] = static_cast<uint8_t>(spc);
    // 32 reserved sectors, so the first table starts at sector 32, as Write and ClusterLba assume.
    Put16(&boot_[14], 32);
    boot_[16] = 2;
    boot_[21] = 0xF8;
    Put16(&boot_[24], 63);
    Put16(&boot_[26], 255);
    Put32(&boot_[32], total_);
    // The FAT32 sectors-per-table field at offset 36; the 16-bit field at 22 stays zero.
    Put32(&boot_[36], fat_sectors_);
    // The root directory starts at cluster 2, which gets an end-of-chain entry below.
    Put32(&boot_[44], 2);
    // The FAT32 type string sits at offset 82, not 54.
    std::memcpy(&boot_[82], "FAT32   ", 8);
    boot_[510] = 0x55;
    boot_[511] = 0xAA;
    fat_.assign(size_t{fat_sectors_} * 512, 0);
    // Entries 0 and 1 are reserved, and entry 0 repeats the 0xF8 media byte. Entry 2 ends the
    // one-cluster root chain.
    SetFat(0, 0x0FFFFFF8);
    SetFat(1, 0x0FFFFFFF);
    SetFat(2, 0x0FFFFFFF);
  }
  // Changes only the in-memory table, which Write copies to both tables; c must lie inside fat_.
  void SetFat(uint32_t c, uint32_t v) { Put32(&fat_[size_t{c} * 4], v); }
  // Replaces any earlier bytes for c. The bytes are written from the cluster's start and may run
  // past one cluster.
  void SetCluster(uint32_t c, std::vector<uint8_t> bytes) { clusters_[c] = std::move(bytes); }
  // The data area follows the reserved sectors and both tables, and starts at cluster 2: with 1000
  // clusters, cluster 2 is at sector 48 and cluster 10 at 56.
  uint64_t ClusterLba(uint32_t c) const { return 32 + 2 * fat_sectors_ + uint64_t{spc_} * (c - 2); }
  const std::array<uint8_t, 512>& boot() const { return boot_; }

  // Truncates, then writes each piece at its own offset; the gaps between pieces read as zeros.
  std::filesystem::path Write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto at = [&](uint64_t lba, const void* data, size_t size) {
      out.seekp(static_cast<std::streamoff>(lba * 512));
      out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    };
    at(0, boot_.data(), 512);
    at(32, fat_.data(), fat_.size());
    // The second table is a byte-for-byte copy of the first.
    at(32 + fat_sectors_, fat_.data(), fat_.size());
    // Clusters are written in ascending order after the tables, so a later cluster overwrites any
    // overlap.
    for (const auto& [c, bytes] : clusters_) at(ClusterLba(c), bytes.data(), bytes.size());
    const char zero = 0;
    // One zero byte in the last sector stretches the file out to the volume's end even when no
    // cluster there was set.
    at(uint64_t{total_} - 1, &zero, 1);
    return path;
  }

 private:
  // Sectors per cluster, also written to boot_[13].
  uint32_t spc_;
  uint32_t fat_sectors_ = 0;
  uint32_t total_ = 0;
  std::array<uint8_t, 512> boot_;
  // One table buffer shared by both on-disk copies.
  std::vector<uint8_t> fat_;
  // Sparse cluster contents, keyed by cluster number.
  std::map<uint32_t, std::vector<uint8_t>> clusters_;
};

// Gives only a boot sector, type and sector count: no device and no loaded table, so tests that
// follow chains fill fat_table themselves. 40000 sectors give (40000-97)/4 = 9975 clusters, inside
// FAT16's range.
PartInfo Fat16Part(uint32_t total = 40000) {
  PartInfo part;
  const auto boot = Fat16Boot(total);
  std::copy(boot.begin(), boot.end(), part.boot_sector.begin());
  part.fs_type = FsType::Fat16;
  part.sector_count = total;
  return part;
}

// Walks every node and keeps the last one whose name matches, or nullptr when none does.
const FileNode* ByName(PartInfo& part, const std::u16string& name) {
  const FileNode* found = nullptr;
  TableOf(part).ForEachNode([&](FileNode& node) {
    if (node.name == name) found = &node;
  });
  return found;
}

TEST(FatGeometry, SizeFromTheRightCountAndClusterBounds) {
  struct Case {
    uint32_t total;
    uint64_t clusters;
  };
  // first_data = 1 + 2 * 32 + 32 = 97; clusters of 4 sectors.
  for (const Case c : {Case{24576, (24576 - 97) / 4}, Case{100000, (100000 - 97) / 4}}) {
    // 24576 goes through the 16-bit total and 100000 through the 32-bit one. 24576 gives
    // (24576-97)/4 = 6119 clusters, numbered 2 to 6120.
    const FatGeometry g = FatGeometryOf(Fat16Boot(c.total), 0, FsType::Fat16);
    EXPECT_EQ(g.total_sectors, c.total);
    EXPECT_EQ(g.first_data, 97u);
    EXPECT_EQ(g.cluster_count, c.clusters);
    EXPECT_TRUE(g.IsValidCluster(c.clusters + 1));   // the last cluster of the volume
    EXPECT_FALSE(g.IsValidCluster(c.clusters + 2));  // would lie past the end
    EXPECT_FALSE(g.IsValidCluster(1));
  }
}

TEST(FatGeometry, Fat16BootSectorsOfAnyDriveGeometryAndNoFat12) {
  auto boot = Fat16Boot(40000);
  Put16(&boot[24], 32);
  Put16(&boot[26], 4);  // as mkfs.fat writes for small media
  EXPECT_EQ(FatBootSectorType(boot), FsType::Fat16);
  EXPECT_TRUE(IsUsableFatBootSector(boot));
  // (8192-97)/4 = 2023 clusters, below the FAT16 minimum, so the type string alone cannot make it
  // usable.
  auto fat12 = Fat16Boot(8192);  // below 4085 clusters: a FAT12 volume by size
  EXPECT_FALSE(IsUsableFatBootSector(fat12));
  std::memcpy(&fat12[54], "FAT12   ", 8);
  EXPECT_EQ(FatBootSectorType(fat12), FsType::None);
}

TEST(FatDirEntries, NamesOfLiveAndDeletedEntries) {
  const Entry report = Short("REPORT  DOC", 0x20, 10, 100);
  const Entry longFile = Short("LONGNA~1TXT", 0x20, 11, 200);
  const Entry badSum = Short("BADSUM~1TXT", 0x20, 12, 300);
  const Entry next = Short("NEXT    TXT", 0x20, 13, 400);
  Entry lower = Short("NOTES   TXT", 0x20, 14, 500);
  // Byte 12 bits 0x08 and 0x10 ask for a lower-case base and extension, giving "notes.txt".
  lower[12] = 0x18;
  std::vector<Entry> bad = Long(u"Bad checksum.txt", badSum);
  // Flipping the checksum in both pieces leaves the run matching no short entry.
  bad[0][13] ^= 1;
  bad[1][13] ^= 1;
  std::vector<Entry> deletedLong = Long(u"Long deleted name.txt", longFile);
  for (Entry& e : deletedLong) e[0] = 0xE5;
  // Order matters: a label, which yields no node, a deleted entry, a deleted long run before its
  // deleted short entry, the broken run before badSum, then two live entries.
  const std::vector<uint8_t> dir = Join({{Short("LABEL      ", 0x08, 0, 0), Deleted(report)},
                                         deletedLong,
                                         {Deleted(longFile)},
                                         bad,
                                         {badSum, next, lower}});
  PartInfo part = Fat16Part();
  CreateRootAndLost(part);
  ParseFatDirEntries(dir, part, NodeTable::kRoot, false);
  const FileNode* r = ByName(part, u"!EPORT.DOC");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->IsDeleted());
  EXPECT_EQ(r->first_cluster, 10u);
  // kTime stores 29, doubled to 58.
  EXPECT_EQ(UnpackTime(r->created).second, 58);  // the stored field counts two seconds
  const FileNode* l = ByName(part, u"Long deleted name.txt");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Kind(), NodeKind::DeletedFile);
  // A long name whose checksum does not match gives way to the 8.3 name.
  EXPECT_EQ(ByName(part, u"Bad checksum.txt"), nullptr);
  const FileNode* b = ByName(part, u"BADSUM~1.TXT");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size, 300u);
  EXPECT_NE(ByName(part, u"NEXT.TXT"), nullptr);
  EXPECT_NE(ByName(part, u"notes.txt"), nullptr);
  EXPECT_EQ(ByName(part, u"LABEL"), nullptr);
}

TEST(FatDirEntries, BrokenOrDottedLongNamesKeepTheirEntries) {
  const Entry dots = Short("DOTDOT~1   ", 0x10, 20, 0);
  const Entry dot = Short("DOT~1      ", 0x20, 21, 7);
  const Entry order = Short("ORDER~1 TXT", 0x20, 22, 8);
  const Entry torn = Short("TORN~1  TXT", 0x20, 23, 9);
  // 25 characters give two pieces with sequence bytes 0x42 and 0x01; the next line turns the
  // second into 3.
  std::vector<Entry> badOrder = Long(u"A name of two entries.txt", order);
  badOrder[1][0] = 3;  // the second piece claims the wrong place
  std::vector<Entry> tornRun = Long(u"Only the last piece is left.txt", torn);
  // Of three pieces only the first stored one stays: the one holding the end of the name.
  tornRun.erase(tornRun.begin() + 1, tornRun.end());
  // The directory opens with its own "." at cluster 19 and "..". Long names "." and ".." come back
  // with their dots replaced, as "_" and "__".
  const std::vector<uint8_t> dir =
      Join({{Short(".          ", 0x10, 19, 0), Short("..         ", 0x10, 0, 0)},
            Long(u"..", dots),
            {dots},
            Long(u".", dot),
            {dot},
            badOrder,
            {order},
            tornRun,
            {torn}});
  PartInfo part = Fat16Part();
  CreateRootAndLost(part);
  ParseFatDirEntries(dir, part, NodeTable::kRoot, false);
  const struct {
    const char16_t* name;
    uint32_t cluster;
    NodeKind kind;
  } cases[] = {
      {u"__", 20, NodeKind::Dir},
      {u"_", 21, NodeKind::File},
      {u"ORDER~1.TXT", 22, NodeKind::File},
      {u"TORN~1.TXT", 23, NodeKind::File},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.name));
    const FileNode* node = ByName(part, c.name);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->first_cluster, c.cluster);
    EXPECT_EQ(node->Kind(), c.kind);
  }
  // The directory's own "." and ".." entries are no nodes: four were made.
  EXPECT_EQ(TableOf(part).nextNumber(), 6u + 4u);
}

TEST(FatDirEntries, DeletedLongRunBeforeALiveEntryEndsTheDirectory) {
  const Entry a = Short("A       TXT", 0x20, 10, 1);
  std::vector<Entry> run = Long(u"Some long name.txt", a);
  for (Entry& e : run) e[0] = 0xE5;
  // The deleted run's checksum still matches the live entry a; the parser stores nothing, so
  // neither a nor AFTER is listed.
  const std::vector<uint8_t> dir = Join({run, {a, Short("AFTER   TXT", 0x20, 11, 1)}});
  PartInfo part = Fat16Part();
  CreateRootAndLost(part);
  EXPECT_EQ(ParseFatDirEntries(dir, part, NodeTable::kRoot, false), 0u);
}

// A sector that could not be read holds zeros: they are missing entries, not the end of
// the directory, so the entries after it are still listed; a readable zero entry still
// ends the directory.
TEST(FatDirEntries, UnreadableSectorIsSkippedNotTheEnd) {
  // Three sectors: 16 entries fill the first, the second is all zeros and the third holds AFTER.
  std::vector<uint8_t> dir(3 * 512, 0);
  for (int i = 0; i < 16; ++i) {  // a full first sector
    // "BEFORE" plus two digits plus "TXT" is exactly 11 bytes; i runs 0-15, so the last is
    // BEFORE25.
    const std::string name = "BEFORE" + std::to_string(10 + i) + "TXT";
    const Entry before = Short(name.c_str(), 0x20, 10 + i, 1);
    std::memcpy(dir.data() + i * 32, before.data(), 32);
  }
  const Entry after = Short("AFTER   TXT", 0x20, 30, 1);
  std::memcpy(dir.data() + 2 * 512, after.data(), 32);
  struct Case {
    const char* what;
    std::vector<uint8_t> unreadable;
    uint32_t stored;
  };
  // One flag per sector. Only a flagged zero sector is skipped, giving 16 + 1 = 17; an empty
  // vector behaves as if every sector were readable.
  const Case cases[] = {
      {"middle sector unreadable", {0, 1, 0}, 17},
      {"all sectors readable", {0, 0, 0}, 16},
      {"nothing known", {}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PartInfo part = Fat16Part();
    CreateRootAndLost(part);
    EXPECT_EQ(ParseFatDirEntries(dir, part, NodeTable::kRoot, false, c.unreadable), c.stored);
    EXPECT_NE(ByName(part, u"BEFORE25.TXT"), nullptr);
    EXPECT_EQ(ByName(part, u"AFTER.TXT") != nullptr, c.stored == 17);
  }
}

TEST(FatDirEntries, DirectorySectorTest) {
  const Entry file = Short("FILE    TXT", 0x20, 10, 100);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool expected;
  };
  std::vector<uint8_t> tail = Join({{file}});
  // Offset 200 lies inside the zeros after the only entry.
  tail[200] = 1;
  Entry badDate = file;
  Put16(&badDate[0x10], (44 << 9) | (13 << 5) | 1);
  Entry filler{};
  // Every byte 0xF6, including the attribute and name bytes.
  filler.fill(0xF6);
  // A size of 100 with cluster 0 claims data with nowhere to keep it.
  Entry noCluster = Short("FILE    TXT", 0x20, 0, 100);
  Entry forbidden = Short("FI*E    TXT", 0x20, 10, 100);
  // A name of at most 255 units needs at most 20 long entries; 262 units need 21, which is
  // rejected.
  const std::vector<Case> cases = {
      {"entries then zeros", Join({Long(u"A long file name.txt", file), {file}}), true},
      {"nonzero after the end", tail, false},
      {"month 13", Join({{badDate}}), false},
      {"erased-media filler", Join({{filler}}), false},
      {"live file with data and no cluster", Join({{noCluster}}), false},
      {"forbidden name byte", Join({{forbidden}}), false},
      {"deleted entry", Join({{Deleted(file)}}), true},
      {"a 250-character name starts the sector", Join({Long(std::u16string(250, u'n'), file)}),
       true},
      {"21 long entries", Join({Long(std::u16string(262, u'n'), file)}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFatDirSector(c.bytes), c.expected) << c.what;
}

TEST(FatScan, DirectorySectorSummaries) {
  const Entry dot = Short(".          ", 0x10, 7, 0);
  const Entry dotdot = Short("..         ", 0x10, 3, 0);
  const Entry sub = Short("SUB        ", 0x10, 9, 0);
  const Entry file = Short("FILE    TXT", 0x20, 20, 100);
  // Expected summary: "." gives cluster 7 and ".." gives 3. The highest cluster, 20, comes from
  // FILE; SUB and FILE are the two normal entries, one of them a directory.
  auto s = SummarizeFatDirSector(Join({{dot, dotdot, sub, file}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shape, FatDirSummary::kDotEntries);
  EXPECT_EQ(s->own_cluster, 7u);
  EXPECT_EQ(s->parent_cluster, 3u);
  EXPECT_EQ(s->highest_cluster, 20u);
  EXPECT_EQ(s->normal_entries, 2);
  EXPECT_EQ(s->directories, 1);
  s = SummarizeFatDirSector(Join({{Short("VOLUME     ", 0x08, 0, 0), file}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shape, FatDirSummary::kLabel);
  EXPECT_FALSE(SummarizeFatDirSector(Join({{file, Short("OTHER   TXT", 0x20, 20, 5)}})))
      << "two entries at one cluster";
  EXPECT_FALSE(SummarizeFatDirSector(Join({{dot, dotdot}}))) << "no normal entry";
  EXPECT_FALSE(SummarizeFatDirSector(Join({{dot, dotdot, Short("VOLUME     ", 0x08, 0, 0)}})));
}

TEST(FatRuns, DeletedFileWithZeroedChainIsReadContiguously) {
  // 8 sectors per cluster: the boot sector says 4, so set 8 here.
  PartInfo part = Fat16Part(200000);
  part.boot_sector[13] = 8;
  // An all-zero table: the chain is gone, so the run can only follow the clusters in a row.
  part.fat_table.assign(64 * 512, 0);
  FileNode node;
  node.first_cluster = 100;
  node.size = 10000;
  node.SetKind(NodeKind::DeletedFile);
  RunList runs;
  ASSERT_TRUE(GetFatNodeRuns(part, node, runs));
  const FatGeometry g = FatGeometryOf(part);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].start_lba, g.ClusterLba(100));
  EXPECT_EQ(runs[0].sectors, 24u);  // clusters 100, 101 and 102
}

TEST(FatRuns, LoopedChainEnds) {
  PartInfo part = Fat16Part();
  part.fat_table.assign(32 * 512, 0);
  Put16(&part.fat_table[2 * 10], 11);
  Put16(&part.fat_table[2 * 11], 10);  // 10 -> 11 -> 10 ...
  FileNode node;
  node.first_cluster = 10;
  // A huge size, so only the loop test can end the walk: clusters 10 and 11 once each, 4 sectors
  // apiece.
  node.size = 0xFFFFFFFF;
  node.SetKind(NodeKind::File);
  RunList runs;
  ASSERT_TRUE(GetFatNodeRuns(part, node, runs));
  uint64_t sectors = 0;
  for (const salvor::Run& r : runs) sectors += r.sectors;
  EXPECT_EQ(sectors, 8u);
}

TEST(FatScan, WindowTestCountsUnloadedEntriesAsFree) {
  test::TempDir dir;
  Fat32Image image(1000);
  PartInfo part;
  std::copy(image.boot().begin(), image.boot().end(), part.boot_sector.begin());
  part.fs_type = FsType::Fat32;
  part.sector_count = FatTotalSectors(image.boot());
  const FatGeometry g = FatGeometryOf(part);
  // 512 bytes cover entries 0-127 only, so clusters 128 and up count as free.
  std::vector<uint8_t> fat(512, 0xFF);  // the first 128 entries, all in use
  EXPECT_FALSE(FatWindowHasFreeCluster(part, fat, g.ClusterLba(10), g.ClusterLba(20)));
  EXPECT_TRUE(FatWindowHasFreeCluster(part, fat, g.ClusterLba(120), g.ClusterLba(140)));
  EXPECT_TRUE(FatWindowHasFreeCluster(part, fat, 0, g.ClusterLba(5)));  // before the clusters
  // A window at or past the volume's end has no cluster at all.
  EXPECT_FALSE(FatWindowHasFreeCluster(part, fat, part.sector_count, part.sector_count + 10));
  // Freeing cluster 15 inside the window 10-20 flips the first result.
  Put32(&fat[4 * 15], 0);
  EXPECT_TRUE(FatWindowHasFreeCluster(part, fat, g.ClusterLba(10), g.ClusterLba(20)));
}

TEST(FatTable, Fat32SectorTestAndTableLength) {
  std::vector<uint8_t> table(64 * 512, 0);
  Put32(&table[0], 0x0FFFFFF8);
  Put32(&table[4], 0x0FFFFFFF);
  // Entries 2-39 each link to the next and 40 ends the chain; the rest are zero.
  for (uint32_t c = 2; c < 40; ++c) Put32(&table[c * 4], c + 1);
  Put32(&table[40 * 4], 0x0FFFFFFF);
  std::vector<uint8_t> twice = table;
  // Two identical copies back to back, so the sized length should be one copy, 32768 bytes.
  twice.insert(twice.end(), table.begin(), table.end());
  EXPECT_TRUE(IsFat32FatSector(table));
  const FatTableLength length = FatTableRunSize(twice);
  EXPECT_EQ(length.status, FatTableLength::kSized);
  EXPECT_EQ(length.bytes, table.size());
  std::vector<uint8_t> broken = twice;
  // Link value 1 is reserved, so entry 50 turns both the sector test and the length into
  // rejections.
  Put32(&broken[50 * 4], 1);
  EXPECT_FALSE(IsFat32FatSector(broken));
  EXPECT_EQ(FatTableRunSize(broken).status, FatTableLength::kRejected);
  // 4096 bytes are less than one copy, so the length is deferred rather than sized or rejected.
  EXPECT_EQ(FatTableRunSize(std::span(twice).first(4096)).status, FatTableLength::kDeferred);
}

TEST(FatRelocation, FillTableRules) {
  // Sector 1000 holds 37 words of data; everything else is unknown to the table.
  const FatFillTable fill = [](uint64_t lba) -> std::optional<uint8_t> {
    if (lba == 1000) return 37;
    if (lba == 2000) return 255;
    return std::nullopt;
  };
  struct Case {
    uint64_t lba;
    uint64_t size;
    bool ends;
    bool clean;
  };
  // At sector 1000, sizes 73 and 74 end there while 60 stops short and leaves data past its end.
  // The sector-999 case spans two sectors and does not end exactly but is clean. Unknown sectors
  // and size 0 never end exactly.
  for (const Case c :
       {Case{1000, 73, true, true}, Case{1000, 74, true, true}, Case{1000, 60, false, false},
        Case{999, 512 + 80, false, true}, Case{1999, 1024, true, true},
        Case{5000, 100, false, true}, Case{1000, 0, false, true}}) {
    EXPECT_EQ(EndsExactlyAt(fill, c.lba, c.size), c.ends) << c.lba << " " << c.size;
    EXPECT_EQ(NoDataBeyondEnd(fill, c.lba, c.size), c.clean) << c.lba << " " << c.size;
  }
  // With no fill table, nothing ends exactly and nothing counts as data beyond the end.
  EXPECT_FALSE(EndsExactlyAt({}, 1000, 73));
  EXPECT_TRUE(NoDataBeyondEnd({}, 1000, 60));
}

// A small FAT32 volume on a file: its tree, a looped directory chain, a deleted directory
// whose cluster lost its high half, and the boot-sector check.
class Fat32VolumeTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(Fat32VolumeTest, WalkRepairsTheHighHalfOfADeletedDirectory) {
  // 70000 clusters, so clusters above 0xFFFF exist and a lost high half matters.
  Fat32Image image(70000);
  const uint32_t real = 0x10000 | 40;  // stored as 40 once deleted
  Entry sub = Short("OLDDIR     ", 0x10, 40, 0);
  const Entry label = Short("TESTVOL    ", 0x08, 0, 0);
  // A live file in the upper clusters, and a deleted neighbour that lived beside it.
  const uint32_t live = 0x10000 | 60;
  image.SetFat(live, 0x0FFFFFFF);
  Entry gone = Short("GONE    TXT", 0x20, 61, 100);  // was 0x10000 | 61
  Entry liveFile = Short("LIVE    TXT", 0x20, live, 100);
  // Written together, a year before everything else: the nearest neighbour in time.
  for (Entry* e : {&gone, &liveFile}) Put16(&(*e)[0x10], (43 << 9) | (3 << 5) | 14);
  image.SetCluster(
      2, Join({{label, Deleted(sub), Short("LOOP       ", 0x10, 50, 0), liveFile, Deleted(gone)}}));
  image.SetCluster(real,
                   Join({{Short(".          ", 0x10, real, 0), Short("..         ", 0x10, 0, 0),
                          Short("INSIDE  TXT", 0x20, 100, 10)}}));
  // The looped directory: 50 -> 51 -> 50.
  image.SetFat(50, 51);
  image.SetFat(51, 50);
  std::vector<Entry> full{Short(".          ", 0x10, 50, 0), Short("..         ", 0x10, 0, 0)};
  // Two dot entries plus 14 files fill cluster 50's one sector, so no end marker stops the walk
  // before the chain goes on to 51.
  for (int k = 0; k < 14; ++k) {
    std::string name = "IN50_" + std::to_string(10 + k) + " TXT";
    full.push_back(Short(name.c_str(), 0x20, 200 + k, 1));
  }
  image.SetCluster(50, Join({full}));
  image.SetCluster(51, Join({{Short("IN51    TXT", 0x20, 201, 1)}}));
  const auto path = image.Write(dir_ / "fat32.img");
  test::UnchangedGuard unchanged(path);
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(path.string())));
  EXPECT_TRUE(IsGenuineFatBootSector(handle, image.boot(), 0));
  PartInfo part;
  part.device_path = Utf8ToUtf16(path.string());
  // The sector count comes from the file length.
  FillFatPartInfo(handle, part, image.boot(), 0, handle.last_lba + 1);
  EXPECT_EQ(part.fs_type, FsType::Fat32);
  EXPECT_EQ(part.label, u"TESTVOL");
  ASSERT_TRUE(ParseFatVolume(handle, part, {}));
  const FileNode* old = ByName(part, u"!LDDIR");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->first_cluster, real);
  EXPECT_NE(ByName(part, u"INSIDE.TXT"), nullptr);
  const FileNode* moved = ByName(part, u"!ONE.TXT");
  ASSERT_NE(moved, nullptr);
  // The deleted file's high half comes from LIVE, its neighbour in time.
  EXPECT_EQ(moved->first_cluster, 0x10000u | 61);
  EXPECT_EQ(moved->start_lba, image.ClusterLba(0x10000 | 61));
  EXPECT_NE(ByName(part, u"IN50_23.TXT"), nullptr);
  EXPECT_NE(ByName(part, u"IN51.TXT"), nullptr);
  Close(handle);
}

TEST_F(Fat32VolumeTest, Fat16TableStartingWithFff0IsNoVolume) {
  std::vector<uint8_t> disk(200 * 512, 0);
  auto boot = Fat16Boot(40000);
  std::copy(boot.begin(), boot.end(), disk.begin());
  // Entry 0's low byte, 0xF0, differs from the boot sector's 0xF8 media byte; the second table
  // starts at sector 1 + 32 = 33.
  Put16(&disk[512], 0xFFF0);  // first table, entry 0
  Put16(&disk[512 + 2], 0xFFFF);
  Put16(&disk[33 * 512], 0xFFF0);  // second table
  const auto path = dir_ / "fat16.img";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(path.string())));
  EXPECT_FALSE(IsGenuineFatBootSector(handle, boot, 0));
  Put16(&disk[512], 0xFFF8);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
  // Closes and reopens so the check reads the rewritten table.
  Close(handle);
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(path.string())));
  EXPECT_TRUE(IsGenuineFatBootSector(handle, boot, 0));
  Close(handle);
}

TEST_F(Fat32VolumeTest, TableFarBeforeTheRootIsNeverMatched) {
  const auto path = dir_ / "empty.img";
  std::ofstream(path, std::ios::binary).write("", 0);
  std::filesystem::resize_file(path, 1024 * 512);
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(path.string())));
  FatDirRun root;
  root.lba = 0x23000 + 10;
  std::vector<FatCandidate> candidates(1);
  // The root run sits exactly 0x23000 sectors after the candidate, and the test expects no match
  // at that distance.
  candidates[0].lba = 10;  // exactly 0x23000 sectors before the root
  candidates[0].bytes.assign(512, 0);
  // Three identical root runs in the group passed to MatchFatTable.
  std::vector<FatDirRun> group{root, root, root};
  EXPECT_EQ(MatchFatTable(handle, group, 1, candidates), nullptr);
  Close(handle);
}

}  // namespace
}  // namespace salvor
