// NTFS volumes rebuilt from loose FILE records: grouping, group thresholds, the default
// layout and its refusal before the device, origin votes, the cluster-size estimate, the
// live-file summary, and volumes whose loose records alone give back every file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/strings.h"
#include "device/sector_reader.h"
#include "fs/ntfs/loose_record.h"
#include "fs/ntfs/node_data.h"
#include "fs/ntfs/rebuild.h"
#include "results/node_table.h"
#include "support/test_support.h"

namespace salvor {
namespace {

NtfsScanHit FileHit(uint64_t lba, uint32_t number, uint8_t state = 1, uint32_t parent = 5) {
  auto r = std::make_shared<LooseFileRecord>();
  r->number = number;
  r->parent = parent;
  r->name = u"f" + Utf8ToUtf16(std::to_string(number)) + u".txt";
  r->state = static_cast<uint8_t>(state | LooseFileRecord::kResident);
  r->real_size = 10;
  r->created = 100 + number;
  return {lba, kCodeFileRecord, r, 0};
}

// `count` records numbered from `number` at two sectors each from `lba`.
std::vector<NtfsScanHit> RecordRun(uint64_t lba, uint32_t number, uint32_t count) {
  std::vector<NtfsScanHit> hits;
  for (uint32_t i = 0; i < count; ++i) hits.push_back(FileHit(lba + 2 * i, number + i));
  return hits;
}

void EnableParsing() {
  SoftTables tables;
  LoadSettingsTable(u"Default-ParseFileSys:1", u"Default", tables.settings);
  tables.settings.MarkLoaded();
  InstallProcessTables(std::move(tables));
}

TEST(NtfsRebuild, GroupsFollowTwoSectorsPerRecord) {
  std::vector<NtfsScanHit> hits = RecordRun(1000, 10, 60);
  hits.push_back(FileHit(5000, 3));        // breaks the run
  auto second = RecordRun(9000, 200, 40);  // too short on its own
  hits.insert(hits.end(), second.begin(), second.end());
  hits[20].record.reset();  // unreadable: ends the run there
  size_t start = 0;
  auto g = NextMftGroup(hits, start);
  EXPECT_FALSE(g) << "runs of 20 and 39 are no groups";

  hits = RecordRun(1000, 10, 60);
  auto tail = RecordRun(2000, 700, 51);
  hits.insert(hits.end(), tail.begin(), tail.end());
  start = 0;
  g = NextMftGroup(hits, start);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->first, 0u);
  EXPECT_EQ(g->count, 60u);
  g = NextMftGroup(hits, start);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->first, 60u);
  EXPECT_EQ(g->count, 51u);
  EXPECT_FALSE(NextMftGroup(hits, start));
}

TEST(NtfsRebuild, GroupSizeNeededGrowsWithKnownPartitions) {
  EnableParsing();
  EXPECT_EQ(MinimumGroupSize(2), 128u);
  EXPECT_EQ(MinimumGroupSize(5), 250u);
  EXPECT_EQ(MinimumGroupSize(30), 1024u);
  DiskHandle none;
  for (auto [records, volumes] : {std::pair{100u, 0u}, std::pair{130u, 1u}}) {
    // At 6,291,456 + 2n: the default layout puts the volume at 0 with 4 KiB clusters.
    auto hits = RecordRun(0x600000 + 2 * 40, 40, records);
    std::vector<PartInfo> partitions(2);
    FsParseOptions options;
    options.show_status = false;
    EXPECT_EQ(FindFileByFragFileSys(none, hits, partitions, options), volumes) << records;
    ASSERT_EQ(partitions.size(), 2 + volumes);
    if (!volumes) continue;
    const PartInfo& v = partitions.back();
    EXPECT_EQ(v.start_lba, 0u);
    EXPECT_EQ(NtfsSectorsPerCluster(v), 8u);
    EXPECT_EQ(v.fs_type, FsType::Ntfs);
    const FileNode* f = LookupNode(v, 41);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, u"f41.txt");
    EXPECT_EQ(f->parent, NodeTable::kRoot);
    EXPECT_EQ(f->start_lba, 0x600000u + 82);  // resident: the record itself
    EXPECT_EQ(v.live_time_min, 100u + 40);
  }
}

// A volume in the list whose $MFT starts at cluster 4 of 4 KiB clusters, at sector 2080.
PartInfo KnownNtfsVolume() {
  PartInfo known;
  known.fs_type = FsType::Ntfs;
  known.start_lba = 2048;
  known.sector_count = 129024;
  std::memcpy(known.boot_sector.data() + 3, "NTFS    ", 8);
  known.boot_sector[0x0B] = 0x00;
  known.boot_sector[0x0C] = 0x02;
  known.boot_sector[0x0D] = 8;
  known.boot_sector[0x30] = 4;
  return known;
}

TEST(NtfsRebuild, RecordsThatContinueAKnownMftNeedNoMinimum) {
  EnableParsing();
  DiskHandle none;
  FsParseOptions options;
  options.show_status = false;
  struct Case {
    const char* what;
    uint64_t first_lba;
    uint32_t built_volumes;
  } cases[] = {
      {"record n at 2080 + 2n: the old records of a reformatted volume", 2080 + 2 * 64, 1},
      {"off by one sector: not this $MFT's numbering", 2080 + 2 * 64 + 1, 0},
      {"beyond the volume's end", 2048 + 129024 + 2 * 64, 0},
  };
  for (const Case& c : cases) {
    std::vector<PartInfo> partitions{KnownNtfsVolume()};
    auto hits = RecordRun(c.first_lba, 64, 22);
    EXPECT_EQ(FindFileByFragFileSys(none, hits, partitions, options), c.built_volumes) << c.what;
    ASSERT_EQ(partitions.size(), 1 + c.built_volumes) << c.what;
    if (!c.built_volumes) continue;
    const PartInfo& v = partitions.back();
    EXPECT_EQ(v.start_lba, 2048u);
    EXPECT_EQ(v.sector_count, 129024u);
    EXPECT_EQ(NtfsSectorsPerCluster(v), 8u);
    const FileNode* f = LookupNode(v, 70);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, u"f70.txt");
  }
}

TEST(NtfsRebuild, DefaultLayoutBeforeTheDeviceIsSkipped) {
  DiskHandle none;
  std::vector<PartInfo> built;
  // Record 4000 at 0x600000 would put the volume 8,000 sectors before the device.
  EXPECT_FALSE(RebuildVolumesFromHits(none, RecordRun(0x600000, 4000, 300), built, 10));
  EXPECT_TRUE(built.empty());
  // Too small during a scan, or below 0x600000.
  EXPECT_FALSE(RebuildVolumesFromHits(none, RecordRun(0x600000, 0, 200), built, 10));
  EXPECT_FALSE(RebuildVolumesFromHits(none, RecordRun(0x100000, 0, 300), built, 10));
  EXPECT_TRUE(built.empty());

  auto hits = RecordRun(0x600000 + 2 * 16, 16, 300);
  auto more = RecordRun(0x900000 + 2 * 16, 16, 300);
  hits.insert(hits.end(), more.begin(), more.end());
  FsParseStats stats;
  FsParseOptions options;
  options.stats = &stats;
  EXPECT_TRUE(RebuildVolumesFromHits(none, hits, built, 0, options));
  ASSERT_EQ(built.size(), 1u) << "stops once more than the limit are built";
  EXPECT_EQ(built[0].start_lba, 0u);
  EXPECT_EQ(stats.files.load(), 300u);
  EXPECT_EQ(built[0].live_time_min, 0u) << "no summary during a scan";
}

TEST(NtfsRebuild, OriginVotesSettle) {
  struct Case {
    std::vector<uint64_t> votes;
    std::optional<uint64_t> result;
    size_t at;  // the vote that settles, 1-based
  };
  const std::vector<Case> cases = {
      {{7, 7, 7}, 7, 3},
      {{7, 9, 7, 7, 9}, 7, 5},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 2}, 2, 10},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 10},  // among equals the larger origin
      {{1, 2, 1, 2}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    OriginVotes votes;
    std::optional<uint64_t> got;
    size_t at = 0;
    for (size_t i = 0; i < c.votes.size() && !got; ++i) {
      got = votes.Vote(c.votes[i]);
      at = i + 1;
    }
    EXPECT_EQ(got, c.result);
    if (c.result) {
      EXPECT_EQ(at, c.at);
    }
  }
}

TEST(NtfsRebuild, ClusterSizeFromTheSlackOfLiveFiles) {
  auto sample = [](uint64_t allocated, uint64_t real, uint8_t state = 1) {
    NtfsScanHit h = FileHit(0, 1, state);
    auto r = std::make_shared<LooseFileRecord>(*h.record);
    r->state = state;
    r->allocated_size = allocated;
    r->real_size = real;
    r->mapping_pairs = {0x11, 0x01, 0x10, 0x00};
    h.record = r;
    return h;
  };
  std::vector<NtfsScanHit> hits = {sample(8192, 5000), sample(4096, 100), sample(4096, 4000),
                                   sample(65536, 100, 0), sample(4096, 4096)};
  EXPECT_EQ(EstimateClusterSize(hits), 8u);  // 4096 - 0 bytes -> 8 sectors
  EXPECT_EQ(EstimateClusterSize({}), 0u);
  // With many samples, a rare large value is not the cluster size.
  std::vector<NtfsScanHit> many;
  for (int i = 0; i < 200; ++i) many.push_back(sample(4096, 1000 + i));
  for (int i = 0; i < 5; ++i) many.push_back(sample(65536, 100));
  EXPECT_EQ(EstimateClusterSize(many), 8u);
}

TEST(NtfsRebuild, SummaryCoversLiveFilesOnly) {
  PartInfo part;
  part.fs_type = FsType::Ntfs;
  part.start_lba = 64;
  auto add = [&](uint32_t number, NodeKind kind, uint32_t created, uint32_t modified,
                 uint64_t lba) {
    FileNode n;
    n.number = number;
    n.parent = 5;
    n.name = u"x";
    n.SetKind(kind);
    n.created = created;
    n.modified = modified;
    n.start_lba = lba;
    AddNode(part, n, false);
  };
  add(3, NodeKind::File, 1, 9999, 99999);  // system numbers are not counted
  add(10, NodeKind::File, 500, 800, 1000);
  add(11, NodeKind::File, 0, 900, 3000);
  add(12, NodeKind::DeletedFile, 100, 5000, 8000);
  add(13, NodeKind::Dir, 50, 7000, 9000);
  SummarizeVolume(part);
  EXPECT_EQ(part.live_time_min, 500u);
  EXPECT_EQ(part.live_time_max, 900u);
  EXPECT_EQ(part.data_start_lba, 64u);
  EXPECT_EQ(part.data_end_lba, 3000u);
}

// The FILE and INDX records a sector scan of `image` would find, in disk order.
std::vector<NtfsScanHit> ScanHits(const std::filesystem::path& image) {
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
  std::vector<NtfsScanHit> hits;
  for (size_t off = 0; off + kMftRecordSize <= all.size(); off += 512) {
    const std::span<const uint8_t> at(all.data() + off, all.size() - off);
    if (std::memcmp(at.data(), "FILE", 4) == 0) {
      if (auto summary = SummarizeFileRecord(at.first(kMftRecordSize)))
        hits.push_back({off / 512, kCodeFileRecord,
                        std::make_shared<LooseFileRecord>(std::move(*summary)), 0});
    } else if (std::memcmp(at.data(), "INDX", 4) == 0 && at.size() >= kIndxRecordSize) {
      std::vector<uint8_t> record(at.begin(), at.begin() + kIndxRecordSize);
      NtfsScanHit hit{off / 512, kCodeIndxRecord, nullptr, 0};
      if (CheckIndxRecord(record) && IndxHitParent(record, hit)) hits.push_back(hit);
    }
  }
  return hits;
}

TEST(NtfsRebuildCorpus, OriginFromAFoldersFirstIndexCluster) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  auto image = test::UnpackCorpusImage("public/dfir_ntfs/ntfs_index.raw.gz", dir.path());
  ASSERT_TRUE(image);
  test::UnchangedGuard unchanged(*image);
  std::vector<NtfsScanHit> files, indx;
  for (NtfsScanHit& h : ScanHits(*image))
    (h.type_code == kCodeIndxRecord ? indx : files).push_back(std::move(h));
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(image->string())));
  EXPECT_EQ(EstimateClusterSize(files), 4u);  // 2 KiB clusters
  // Only test_dir has an index cluster and few enough children: one vote settles nothing.
  EXPECT_FALSE(OriginFromIndx(handle, files, indx));
  // Three directories agreeing settle it; its record counted three times stands in.
  auto test_dir = std::find_if(files.begin(), files.end(),
                               [](const NtfsScanHit& h) { return h.record->name == u"test_dir"; });
  ASSERT_NE(test_dir, files.end());
  const NtfsScanHit copy = *test_dir;
  files.push_back(copy);
  files.push_back(copy);
  auto origin = OriginFromIndx(handle, files, indx);
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->origin, 128u);
  EXPECT_EQ(origin->sectors_per_cluster, 4u);
  std::printf("ntfs_index: %zu FILE, %zu INDX hits; origin %llu\n", files.size() - 2, indx.size(),
              static_cast<unsigned long long>(origin->origin));
  Close(handle);
}

// Volumes whose boot sector is no help: one reformatted (its new $MFT is shorter than the
// old one, whose records survive behind it), one whose boot sector and table are taken to
// be lost. The FILE records a sector scan finds are the only source.
TEST(NtfsRebuildCorpus, VolumesComeBackFromTheirLooseRecords) {
  SALVOR_REQUIRE_CORPUS();
  struct Case {
    const char* image;
    const char* manifest;
    std::function<bool(const nlohmann::json&)> wanted;  // manifest files to find
    // Whether the slack of the live files alone tells the cluster size: with six files
    // the estimate takes the largest sample, which can be a whole cluster too much.
    bool slack_tells_cluster_size;
  } cases[] = {
      {"generated/ntfs-formatted.img.gz", "generated/ntfs-formatted.json",
       [](const nlohmann::json& f) { return f.value("old_mft_record_intact", false); }, true},
      {"generated/lost-partitions-mbr.img.gz", "generated/lost-partitions-mbr.json",
       [](const nlohmann::json& f) { return f["partition"].get<int>() == 0; }, false},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    auto image = test::UnpackCorpusImage(c.image, dir.path());
    ASSERT_TRUE(image);
    test::UnchangedGuard unchanged(*image);
    std::ifstream manifest_file(*test::CorpusDir() / c.manifest);
    const nlohmann::json manifest = nlohmann::json::parse(manifest_file);

    // The FILE records a sector scan would find, in disk order, as far as they count on
    // from the first one (the $MFTMirr copies further on belong to no run).
    std::ifstream in(*image, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
    std::vector<NtfsScanHit> hits;
    for (size_t off = 0; off + kMftRecordSize <= all.size(); off += 512) {
      if (std::memcmp(all.data() + off, "FILE", 4) != 0) continue;
      auto summary = SummarizeFileRecord(std::span(all.data() + off, kMftRecordSize));
      if (!summary) continue;
      if (!hits.empty() && off / 512 - hits.front().lba !=
                               2 * uint64_t{summary->number - hits.front().record->number})
        continue;
      hits.push_back(
          {off / 512, kCodeFileRecord, std::make_shared<LooseFileRecord>(std::move(*summary)), 0});
    }
    ASSERT_FALSE(hits.empty());
    // Short of a group of their own: the volume is found from the $MFT record's runs.
    size_t start = 0;
    EXPECT_FALSE(NextMftGroup(hits, start));

    DiskHandle handle;
    ASSERT_TRUE(OpenDevice(handle, Utf8ToUtf16(image->string())));
    MftRecordGroup mft;
    mft.first_lba = hits.front().lba;
    mft.first_is_mft = hits.front().record->name == u"$MFT";
    for (const NtfsScanHit& h : hits) mft.records.push_back(*h.record);
    auto origin = OriginFromMftRecords(mft);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->origin, manifest["partitions"][0]["start_lba"].get<uint64_t>());
    if (c.slack_tells_cluster_size) {
      EXPECT_EQ(EstimateClusterSize(hits), origin->sectors_per_cluster);
    }

    FsParseOptions options;
    options.show_status = false;
    PartInfo part =
        RebuildNtfsVolume(handle, origin->origin, origin->sectors_per_cluster, hits, options);
    std::map<std::string, const FileNode*> paths;
    std::function<void(uint32_t, const std::string&)> walk = [&](uint32_t n, const std::string& p) {
      const FileNode* node = LookupNode(part, n);
      if (!node) return;
      for (uint32_t child_number : node->children) {
        const FileNode* child = LookupNode(part, child_number);
        if (!child || child_number == n) continue;
        const std::string path = p + "/" + Utf16ToUtf8(*child->name);
        paths[path] = child;
        if (child->IsDir()) walk(child_number, path);
      }
    };
    walk(NodeTable::kRoot, "");

    int recovered = 0, total = 0;
    for (const auto& file : manifest["files"]) {
      if (!c.wanted(file)) continue;
      ++total;
      const std::string path = file["path"];
      auto it = paths.find(path);
      if (it == paths.end()) {
        ADD_FAILURE() << path << " not listed";
        continue;
      }
      const FileNode& node = *it->second;
      EXPECT_EQ(node.size, file["size"].get<uint64_t>()) << path;
      std::vector<uint8_t> data(node.size + 1);
      uint64_t copied = 0;
      ASSERT_TRUE(ReadNodeData(handle, node, part, {}, node.size, data.data(), &copied)) << path;
      const bool same = copied == node.size && test::Sha256Bytes(data.data(), node.size) ==
                                                   file["sha256"].get<std::string>();
      EXPECT_TRUE(same) << path;
      recovered += same;
    }
    Close(handle);
    std::printf("%s: %d of %d files rebuilt with path, size and data\n", c.image, recovered, total);
    EXPECT_EQ(recovered, total);
  }
}

}  // namespace
}  // namespace salvor
