// Rebuilding FAT32 volumes from the directory sectors and allocation tables found on a
// corpus image, with the hits a sector scan of the image gives.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_rebuild.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_volume.h"
#include "fs/parse_fs.h"
#include "results/node_table.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using test::CorpusDir;
using test::Sha256Bytes;
using test::TempDir;
using test::UnchangedGuard;
using test::UnpackCorpusImage;

// The FAT hits of sectors [first, end): directory sectors with their summaries and the
// first sectors of FAT32 tables with their lengths.
std::vector<ScanHitCode> ScanForHits(DiskHandle& handle, uint64_t first, uint64_t end) {
  std::vector<ScanHitCode> hits;
  constexpr uint32_t kBlock = 2048;
  std::vector<uint8_t> block(kBlock * 512);
  for (uint64_t lba = first; lba < end; lba += kBlock) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kBlock, end - lba));
    ReadSectorsOrZero(handle, lba, count, block.data());
    for (uint32_t s = 0; s < count; ++s) {
      const std::span<const uint8_t> sector(block.data() + size_t{s} * 512, 512);
      if (std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; })) continue;
      if (IsFat32FatSector(sector)) {
        std::vector<uint8_t> table(std::min<uint64_t>(end - (lba + s), 0x20000) * 512);
        ReadSectorsOrZero(handle, lba + s, static_cast<uint32_t>(table.size() / 512), table.data());
        const FatTableLength length = FatTableRunSize(table);
        hits.push_back({lba + s, kCodeFatTable, length.status, length.bytes, std::nullopt});
      } else if (IsFatDirSector(sector)) {
        if (auto summary = SummarizeFatDirSector(sector))
          hits.push_back({lba + s, kCodeFatDir, 0, 0, summary});
      }
    }
  }
  return hits;
}

nlohmann::json Manifest(const std::string& relative) {
  std::ifstream in(*CorpusDir() / relative);
  return nlohmann::json::parse(in);
}

// Every file of the volumes by name, with its partition and number.
struct Listed {
  size_t partition;
  uint32_t number;
};
std::multimap<std::string, Listed> ByName(std::vector<PartInfo>& parts) {
  std::multimap<std::string, Listed> names;
  for (size_t p = 0; p < parts.size(); ++p) {
    if (!parts[p].nodes) continue;
    TableOf(parts[p]).ForEachNode([&](FileNode& node) {
      if (node.IsFile()) names.insert({Utf16ToUtf8(*node.name), {p, node.number}});
    });
  }
  return names;
}

std::string ExtentHash(DiskHandle& handle, PartInfo& part, uint32_t number) {
  RunList runs;
  if (!GetNodeRuns(part, number, runs)) return "no extents";
  const FileNode* node = LookupNode(part, number);
  std::vector<uint8_t> data;
  for (const Run& r : runs) {
    std::vector<uint8_t> piece(r.sectors * 512);
    if (!piece.empty()) ReadSectorsOrZero(handle, r.start_lba, r.sectors, piece.data());
    data.insert(data.end(), piece.begin(), piece.end());
  }
  if (data.size() < node->size) return "short";
  return Sha256Bytes(data.data(), node->size);
}

PartInfo KnownVolume(DiskHandle& handle, uint64_t start, uint64_t sectors,
                     const FsParseOptions& options) {
  std::array<uint8_t, 512> boot{};
  EXPECT_TRUE(ReadSectors(handle, start, 1, boot.data()));
  PartInfo part;
  part.device_path = handle.device_path;
  FillFatPartInfo(handle, part, boot, start, sectors);
  EXPECT_TRUE(ParseFatVolume(handle, part, options));
  return part;
}

// The re-formatted volume has an empty root; the old subdirectories survive in its data
// area and come back in a rebuilt volume with their files and data.
TEST(FatRebuildCorpus, FormattedVolumeGetsItsSubdirectoriesBack) {
  SALVOR_REQUIRE_CORPUS();
  RegisterFatFileSystem();
  TempDir dir;
  auto image = UnpackCorpusImage("generated/fat32-formatted.img.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = Manifest("generated/fat32-formatted.json");
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(image->string())));
  // One context over the parse and the rebuilding, as in a scan.
  const FsParseOptions options;
  std::vector<PartInfo> partitions{KnownVolume(handle, 2048, 129024, options)};
  EXPECT_EQ(partitions[0].label, u"NEW_VOLUME");
  const std::vector<ScanHitCode> hits = ScanForHits(handle, 0, handle.last_lba + 1);
  RebuildFatVolumes(handle, hits, partitions, options);
  ASSERT_GE(partitions.size(), 2u);
  EXPECT_EQ(partitions[1].fs_type, FsType::RebuiltFat32);
  auto names = ByName(partitions);
  int listed = 0;
  int expected = 0;
  for (const auto& file : manifest["files"]) {
    const std::string path = file["path"];
    if (std::count(path.begin(), path.end(), '/') < 2) continue;  // root entries: carving only
    ++expected;
    SCOPED_TRACE(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    auto [first, last] = names.equal_range(name);
    bool ok = false;
    for (auto it = first; it != last && !ok; ++it) {
      PartInfo& part = partitions[it->second.partition];
      const FileNode* node = LookupNode(part, it->second.number);
      ok = node->size == file["size"].get<uint64_t>() &&
           ExtentHash(handle, part, it->second.number) == file["sha256"].get<std::string>();
    }
    EXPECT_TRUE(ok);
    if (ok) ++listed;
  }
  std::printf("fat32-formatted: %d of %d subdirectory files rebuilt with their data\n", listed,
              expected);
  EXPECT_EQ(listed, expected);
  Close(handle);
}

// A volume the scan already parsed keeps its directories: nothing is read twice and no
// second volume is made of them.
TEST(FatRebuildCorpus, KnownVolumeIsNotRebuiltAgain) {
  SALVOR_REQUIRE_CORPUS();
  RegisterFatFileSystem();
  TempDir dir;
  auto image = UnpackCorpusImage("generated/lost-partitions-mbr.img.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(image->string())));
  const FsParseOptions options;
  std::vector<PartInfo> partitions{KnownVolume(handle, 206848, 147456, options)};
  EXPECT_EQ(partitions[0].label, u"LOST_FAT32");
  const uint32_t before = TableOf(partitions[0]).nextNumber();
  const std::vector<ScanHitCode> hits = ScanForHits(handle, 206848, 206848 + 147456);
  EXPECT_FALSE(hits.empty());
  RebuildFatVolumes(handle, hits, partitions, options);
  EXPECT_EQ(partitions.size(), 1u);
  EXPECT_EQ(TableOf(partitions[0]).nextNumber(), before);
  // The volume itself lists all its files with their data.
  const nlohmann::json manifest = Manifest("generated/lost-partitions-mbr.json");
  auto names = ByName(partitions);
  int listed = 0;
  int expected = 0;
  for (const auto& file : manifest["files"]) {
    if (file["partition"] != 1) continue;
    ++expected;
    const std::string path = file["path"];
    auto it = names.find(path.substr(path.rfind('/') + 1));
    if (it != names.end() &&
        ExtentHash(handle, partitions[0], it->second.number) == file["sha256"].get<std::string>())
      ++listed;
  }
  std::printf("lost-partitions-mbr FAT32: %d of %d files listed with their data\n", listed,
              expected);
  EXPECT_EQ(listed, expected);
  Close(handle);
}

// The same volume as if its boot sector were lost. One subdirectory gives the cluster
// geometry one vote and six files are too few to prove a table, so no volume is
// made of it: a weak guess must not become a volume. (With the boot sector intact the
// lost-partition search finds it and the test above applies.)
TEST(FatRebuildCorpus, SmallVolumeWithoutBootSectorIsNotGuessed) {
  SALVOR_REQUIRE_CORPUS();
  RegisterFatFileSystem();
  TempDir dir;
  auto image = UnpackCorpusImage("generated/lost-partitions-mbr.img.gz", dir.path());
  ASSERT_TRUE(image);
  UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = Manifest("generated/lost-partitions-mbr.json");
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(image->string())));
  const FsParseOptions options;
  std::vector<PartInfo> partitions;
  const std::vector<ScanHitCode> hits = ScanForHits(handle, 206848, 206848 + 147456);
  RebuildFatVolumes(handle, hits, partitions, options);
  auto names = ByName(partitions);
  int listed = 0;
  int expected = 0;
  for (const auto& file : manifest["files"]) {
    if (file["partition"] != 1) continue;
    ++expected;
    const std::string path = file["path"];
    const std::string name = path.substr(path.rfind('/') + 1);
    auto [first, last] = names.equal_range(name);
    bool ok = false;
    for (auto it = first; it != last && !ok; ++it) {
      PartInfo& part = partitions[it->second.partition];
      ok = ExtentHash(handle, part, it->second.number) == file["sha256"].get<std::string>();
    }
    if (ok) ++listed;
  }
  std::printf("lost-partitions-mbr FAT32 without boot sector: %d of %d files rebuilt\n", listed,
              expected);
  EXPECT_TRUE(partitions.empty());
  EXPECT_EQ(FatDirRuns(hits, options.context->fat_visited).size(),
            2u);  // the root and its one subdirectory
  Close(handle);
}

}  // namespace
}  // namespace salvor
