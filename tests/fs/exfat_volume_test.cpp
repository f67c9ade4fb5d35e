// exFAT volumes built on an in-memory disk: the directory walk, cluster chains, extents,
// boot-sector checks and the records built from boot sectors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "device/partition_table.h"
#include "device/sector_reader.h"
#include "fs/exfat/exfat_boot.h"
#include "fs/exfat/exfat_chain.h"
#include "fs/exfat/exfat_volume.h"
#include "fs/exfat_builder.h"
#include "fs/parse_fs.h"
#include "results/node_table.h"
#include "support/fault_device.h"

namespace salvor {
namespace {

using test::Append;
using test::ExfatImage;
using test::MakeSet;
using test::SetSpec;

// Fixture that holds one attached in-memory device, its open handle and the parsed volume record.
// Parse must run before Find or Runs, because both read the part_ and paths_ that Parse fills.
class ExfatVolumeTest : public ::testing::Test {
 protected:
  // Parses the image's volume at `start` and maps every listed path to its node.
  void Parse(ExfatImage& image, uint64_t start, FsParseOptions options = {}) {
    // The image is finished before its disk is attached and its boot sector is taken. The device
    // and the record below then come from the completed image.
    image.Finish();
    scope_.Attach(u"/dev/exfat", image.Disk());
    ASSERT_TRUE(OpenDevice(handle_, u"/dev/exfat"));
    // The record is reset so that a second Parse in one test does not keep fields from an earlier
    // volume.
    part_ = PartInfo{};
    part_.device_path = u"/dev/exfat";
    FillExfatPartInfo(handle_, part_, image.Boot(), start, 0);
    // Status output is forced off whatever the caller passes, while other options such as stop
    // pass through unchanged.
    options.show_status = false;
    ASSERT_TRUE(ParseExfatVolume(handle_, part_, options));
    // Paths from an earlier parse are dropped before the new walk refills the map.
    paths_.clear();
    Walk(NodeTable::kRoot, "", 0);
  }
  void TearDown() override { Close(handle_); }

  // Depth-first walk that records each child's full path. A child equal to its parent is skipped,
  // and the cap of 64 levels keeps a self-listing or very deep tree from recursing without end.
  // When two children share a name, the later one overwrites the earlier path.
  void Walk(uint32_t number, const std::string& path, int depth) {
    const FileNode* node = LookupNode(part_, number);
    if (!node || depth > 64) return;
    for (uint32_t child : node->children) {
      const FileNode* c = LookupNode(part_, child);
      if (!c || child == number) continue;
      const std::string p = path + "/" + Utf16ToUtf8(*c->name);
      paths_[p] = child;
      if (c->IsDir()) Walk(child, p, depth + 1);
    }
  }
  // Returns null for a path the walk did not record.
  const FileNode* Find(const std::string& path) {
    auto it = paths_.find(path);
    return it == paths_.end() ? nullptr : LookupNode(part_, it->second);
  }
  // A missing path or a failed extent lookup records a test failure but still returns a list,
  // possibly empty, so the caller's comparison runs and reports too.
  RunList Runs(const std::string& path) {
    RunList runs;
    const FileNode* node = Find(path);
    EXPECT_NE(node, nullptr) << path;
    if (node) {
      EXPECT_TRUE(GetExfatNodeRuns(part_, *node, runs)) << path;
    }
    return runs;
  }

  // Attaches fake devices by path for the length of one test.
  test::FaultDeviceScope scope_;
  DiskHandle handle_;
  PartInfo part_;
  // Full paths such as "/DCIM/IMG_0001.JPG" mapped to node numbers, filled by Walk.
  std::map<std::string, uint32_t> paths_;
};

// A directory of `count` files named f0.bin, f1.bin, ...
std::vector<uint8_t> DirOfFiles(int count, uint32_t cluster) {
  std::vector<uint8_t> dir;
  // Every set names the same cluster and a size of 100; only the names differ.
  for (int i = 0; i < count; ++i)
    Append(dir, MakeSet({.name = u"f" + Utf8ToUtf16(std::to_string(i)) + u".bin",
                         .cluster = cluster,
                         .size = 100}));
  return dir;
}

TEST_F(ExfatVolumeTest, ListsLiveAndDeletedSetsWithLabelTablesAndTimes) {
  ExfatImage image(2048, 3, 200);  // 4 KiB clusters
  std::vector<uint8_t> root = image.RootStart(u"Stick");
  Append(root, MakeSet({.name = u"DCIM", .dir = true, .cluster = 10, .size = 4096}));
  Append(root, MakeSet({.name = u"gone.txt", .deleted = true, .cluster = 20, .size = 5000}));
  Append(root,
         MakeSet({.name = u"old", .dir = true, .deleted = true, .cluster = 30, .size = 4096}));
  image.PutChain({4}, root);
  std::vector<uint8_t> dcim;
  Append(dcim, MakeSet({.name = u"IMG_0001.JPG", .cluster = 40, .size = 9000}));
  image.PutCluster(10, dcim);
  std::vector<uint8_t> old;
  Append(old, MakeSet({.name = u"inside.doc", .deleted = true, .cluster = 50, .size = 10}));
  image.PutCluster(30, old);
  Parse(image, 2048);

  EXPECT_EQ(part_.label, u"Stick");
  EXPECT_EQ(part_.description, u"Stick");
  // 202 entries of four bytes take 808 bytes, held here as two whole 512-byte sectors.
  EXPECT_EQ(part_.fat_table.size(), 2u * 512);  // 202 entries
  // 200 clusters at one bit each take 200 / 8 = 25 bytes.
  EXPECT_EQ(part_.cluster_bitmap.size(), 25u);  // as the bitmap entry gives it
  ASSERT_NE(Find("/DCIM/IMG_0001.JPG"), nullptr);
  const FileNode& photo = *Find("/DCIM/IMG_0001.JPG");
  EXPECT_EQ(photo.Kind(), NodeKind::File);
  EXPECT_EQ(photo.size, 9000u);
  EXPECT_EQ(photo.first_cluster, 40u);
  EXPECT_EQ(photo.start_lba, image.ClusterLba(40));
  EXPECT_FALSE(photo.flags.Has(NodeFlag::ClusterChain));
  ASSERT_NE(Find("/gone.txt"), nullptr);
  EXPECT_EQ(Find("/gone.txt")->Kind(), NodeKind::DeletedFile);
  ASSERT_NE(Find("/old/inside.doc"), nullptr);
  // The deleted folder is still entered: its deleted child was found under "/old" above.
  EXPECT_EQ(Find("/old")->Kind(), NodeKind::DeletedDir);
  EXPECT_EQ(part_.data_end_lba, part_.start_lba + part_.sector_count);
  EXPECT_NE(part_.live_time_min, 0u);
}

TEST_F(ExfatVolumeTest, ContiguousDirectoryIsListedOverAllItsClusters) {
  // 512-byte clusters: 100 files need 300 entries, 19 clusters, with no table chain.
  ExfatImage image(0, 0, 400);
  std::vector<uint8_t> root = image.RootStart(u"");
  Append(root,
         MakeSet({.name = u"DCIM", .dir = true, .flags = 3, .cluster = 100, .size = 19 * 512}));
  image.PutChain({4}, root);
  // 100 sets of three 32-byte entries fill 9600 bytes, which is 18.75 clusters of 512 bytes,
  // rounded up to the 19 that the size gives. With flags 3 the directory is read as contiguous
  // clusters from 100 onward.
  image.PutCluster(100, DirOfFiles(100, 300));
  Parse(image, 0);
  for (int i = 0; i < 100; ++i)
    EXPECT_NE(Find("/DCIM/f" + std::to_string(i) + ".bin"), nullptr) << i;
}

TEST_F(ExfatVolumeTest, RootIsReadToTheEndOfItsChain) {
  // With 512-byte clusters 64 KiB are 128 clusters; the root here runs over 140.
  ExfatImage image(0, 0, 400);
  std::vector<uint8_t> root = image.RootStart(u"R");
  while (root.size() < 139 * 512) Append(root, test::TypeEntry(0xA0));
  Append(root, MakeSet({.name = u"last.txt", .cluster = 300, .size = 1}));
  std::vector<uint32_t> chain{4};
  // The chain is cluster 4 followed by 150 to 288, which is 1 + 139 = 140 clusters. The file is
  // found only if the root is read past the 128 clusters that 64 KiB hold.
  for (uint32_t c = 150; c < 289; ++c) chain.push_back(c);
  image.PutChain(chain, root);
  Parse(image, 0);
  EXPECT_NE(Find("/last.txt"), nullptr);
}

TEST_F(ExfatVolumeTest, LoopedChainsAndHugeLengthsEndTheWalk) {
  ExfatImage image(0, 0, 400);
  std::vector<uint8_t> root = image.RootStart(u"L");
  // A chained directory claiming 2^40 bytes whose chain loops 60 -> 61 -> 60.
  Append(root,
         MakeSet(
             {.name = u"loop", .dir = true, .flags = 1, .cluster = 60, .size = uint64_t{1} << 40}));
  // A contiguous one claiming as much: cut to the volume's end.
  Append(
      root,
      MakeSet(
          {.name = u"wide", .dir = true, .flags = 3, .cluster = 380, .size = uint64_t{1} << 40}));
  image.PutChain({4}, root);
  image.PutCluster(60, DirOfFiles(2, 300));
  image.PutCluster(380, DirOfFiles(1, 300));
  // Clusters 60 and 61 point at each other, so following the table never reaches an end mark.
  image.Fat(60) = 61;
  image.Fat(61) = 60;
  // The root's own chain loops too.
  image.Fat(4) = 4;
  Parse(image, 0);
  // f1.bin is the second set of cluster 60's listing. It is found even though the directory claims
  // 2^40 bytes over a looping chain.
  EXPECT_NE(Find("/loop/f1.bin"), nullptr);
  EXPECT_NE(Find("/wide/f0.bin"), nullptr);

  std::vector<uint32_t> clusters =
      ExfatDirClusters(part_, *ExfatGeometryOf(part_.boot_sector), 60, uint64_t{1} << 40, false);
  // Chained mode stops at the first repeated cluster, so each looped cluster is listed once.
  EXPECT_EQ(clusters, (std::vector<uint32_t>{60, 61}));
  clusters =
      ExfatDirClusters(part_, *ExfatGeometryOf(part_.boot_sector), 380, uint64_t{1} << 40, true);
  // Contiguous mode ignores the table and is cut at the volume's end: 401 - 380 + 1 = 22 clusters
  // instead of the 2^40 / 512 that the size asks for.
  EXPECT_EQ(clusters.size(), 22u);  // 380 .. 401, the last cluster of the volume
}

TEST_F(ExfatVolumeTest, DirectoryReachedTwiceIsParsedOnce) {
  ExfatImage image(0, 3, 100);
  std::vector<uint8_t> root = image.RootStart(u"T");
  Append(root, MakeSet({.name = u"a", .dir = true, .cluster = 10, .size = 4096}));
  Append(root, MakeSet({.name = u"b", .dir = true, .cluster = 10, .size = 4096}));
  image.PutChain({4}, root);
  image.PutCluster(10, DirOfFiles(1, 30));
  Parse(image, 0);
  ASSERT_NE(Find("/a"), nullptr);
  ASSERT_NE(Find("/b"), nullptr);
  EXPECT_NE(Find("/a/f0.bin"), nullptr);
  // Both entries name cluster 10; only the first one reached gets its children, and the second
  // stays empty.
  EXPECT_EQ(Find("/b")->childCount(), 0u);
}

TEST_F(ExfatVolumeTest, ExtentsFollowFlagsChainsAndClearedChains) {
  ExfatImage image(100, 3, 100);  // 4 KiB clusters
  std::vector<uint8_t> root = image.RootStart(u"E");
  Append(root, MakeSet({.name = u"contig.bin", .flags = 3, .cluster = 20, .size = 10000}));
  Append(root, MakeSet({.name = u"chained.bin", .flags = 1, .cluster = 30, .size = 10000}));
  Append(
      root,
      MakeSet({.name = u"cleared.bin", .deleted = true, .flags = 1, .cluster = 40, .size = 9000}));
  Append(root, MakeSet({.name = u"short.bin", .flags = 1, .cluster = 50, .size = 12000}));
  Append(root, MakeSet({.name = u"edge.bin", .flags = 3, .cluster = 101, .size = 4096}));
  Append(root, MakeSet({.name = u"empty.bin", .flags = 3, .cluster = 0, .size = 0}));
  image.PutChain({4}, root);
  image.PutChain({20, 60}, {});  // the table is ignored for contiguous data
  image.PutChain({30, 35, 31}, {});
  image.PutChain({50}, {});  // ends after one cluster of three
  // The deleted file's chain was cleared; clusters 42 and 44 are the free ones after it.
  std::vector<uint8_t> bitmap(13, 0xFF);
  bitmap[5] = 0xFA;
  image.PutCluster(2, bitmap);
  Parse(image, 100);

  // Sectors per cluster: 4096-byte clusters over 512-byte sectors give 8.
  const uint64_t spc = 8;
  // 10000 bytes need three 4 KiB clusters. Flags 3 make them one run from cluster 20, not 20 then
  // 60 as the table says.
  EXPECT_EQ(Runs("/contig.bin"), (RunList{{0, 0, image.ClusterLba(20), 3 * spc}}));
  // Clusters that are not adjacent stay separate runs, in chain order.
  EXPECT_EQ(Runs("/chained.bin"), (RunList{{0, 0, image.ClusterLba(30), spc},
                                           {0, 0, image.ClusterLba(35), spc},
                                           {0, 0, image.ClusterLba(31), spc}}));
  // 9000 bytes need three clusters. With the chain cleared, cluster 40 is followed by the free
  // clusters after it that the bitmap in cluster 2 shows.
  EXPECT_EQ(Runs("/cleared.bin"), (RunList{{0, 0, image.ClusterLba(40), spc},
                                           {0, 0, image.ClusterLba(42), spc},
                                           {0, 0, image.ClusterLba(44), spc}}));
  // 12000 bytes need three clusters; after the chain ends at 50, the expected extent runs on
  // contiguously from there.
  EXPECT_EQ(Runs("/short.bin"), (RunList{{0, 0, image.ClusterLba(50), 3 * spc}}));
  // Cluster cluster_count + 1 is the volume's last cluster.
  EXPECT_EQ(Runs("/edge.bin"), (RunList{{0, 0, image.ClusterLba(101), spc}}));
  // A zero size with cluster 0 yields no runs.
  EXPECT_TRUE(Runs("/empty.bin").empty());

  // Chained data without a table has no extents; without a bitmap it reads on.
  const FileNode chained = *Find("/chained.bin");
  PartInfo noTable = part_;
  noTable.fat_table.clear();
  RunList runs;
  EXPECT_FALSE(GetExfatNodeRuns(noTable, chained, runs));
  PartInfo noBitmap = part_;
  noBitmap.cluster_bitmap.clear();
  EXPECT_TRUE(GetExfatNodeRuns(noBitmap, chained, runs));
  // Without a bitmap the three clusters that 10000 bytes need are taken contiguously from 30, even
  // though the table still holds 30, 35, 31.
  EXPECT_EQ(runs, (RunList{{0, 0, image.ClusterLba(30), 3 * spc}}));
}

TEST_F(ExfatVolumeTest, StopBeforeTheWalkLeavesOnlyTheRoot) {
  ExfatImage image(0, 3, 100);
  std::vector<uint8_t> root = image.RootStart(u"S");
  Append(root, MakeSet({.name = u"x.txt", .cluster = 10, .size = 1}));
  image.PutChain({4}, root);
  FsParseOptions options;
  // Stop answers true at every check, so the walk ends before any child of the root is listed.
  options.stop = [] { return true; };
  Parse(image, 0, options);
  EXPECT_EQ(Find("/x.txt"), nullptr);
  EXPECT_NE(LookupNode(part_, NodeTable::kRoot), nullptr);
}

TEST_F(ExfatVolumeTest, BootSectorCheckUsesTheFullSectorNumber) {
  // A volume beyond 2 TiB; its low 32 bits point at empty sectors.
  const uint64_t start = (uint64_t{1} << 32) + 2048;
  ExfatImage image(start, 3, 100, start + 10000);
  std::vector<uint8_t> root = image.RootStart(u"Far");
  Append(root, MakeSet({.name = u"x.txt", .cluster = 10, .size = 1}));
  image.PutChain({4}, root);
  image.Finish();
  scope_.Attach(u"/dev/far", image.Disk());
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, u"/dev/far"));
  EXPECT_TRUE(IsGenuineExfatBootSector(handle, image.Boot(), start));
  // The same boot sector checked against a start 12 sectors lower is refused. The check therefore
  // depends on the sector number given, not on the boot bytes alone.
  EXPECT_FALSE(IsGenuineExfatBootSector(handle, image.Boot(), start - 12));
  PartInfo found;
  // Builds a found-volume record from the boot sector, taking its start, type and label.
  MakeFoundExfatPart(handle, found, image.Boot(), start);
  EXPECT_EQ(found.start_lba, start);
  EXPECT_EQ(found.fs_type, FsType::Exfat);
  EXPECT_EQ(found.label, u"Far");
  Close(handle);
}

TEST_F(ExfatVolumeTest, TableRecordsAndNodeRunsReachTheParser) {
  // Registers the exFAT parser before the generic MakeRegionRecord and GetNodeRuns. The test
  // expects these to yield an exFAT record and exFAT runs.
  RegisterExfatParser();
  ExfatImage image(2048, 3, 100, 2048 + 200000);
  std::vector<uint8_t> root = image.RootStart(u"");
  Append(root, MakeSet({.name = u"a.txt", .cluster = 10, .size = 4000}));
  image.PutChain({4}, root);
  image.Finish();
  scope_.Attach(u"/dev/disp", image.Disk());
  DiskHandle handle;
  ASSERT_TRUE(OpenDevice(handle, u"/dev/disp"));
  PartInfo disk;
  disk.device_path = u"/dev/disp";
  // Counts whole-disk sectors as the last LBA plus one.
  disk.sector_count = handle.last_lba + 1;
  std::optional<PartInfo> part = MakeRegionRecord(disk, handle, 2048, disk.sector_count - 2048);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->fs_type, FsType::Exfat);
  EXPECT_EQ(part->kind, PartKind::TablePartition);
  EXPECT_EQ(part->label, u"");
  FsParseOptions options;
  options.show_status = false;
  ASSERT_TRUE(ParseExfatVolume(handle, *part, options));
  uint32_t file = 0;
  // Scans node numbers up to the table's next free number for a node named a.txt; file stays 0 if
  // none matches.
  for (uint32_t n = 6; n < TableOf(*part).nextNumber(); ++n)
    if (const FileNode* node = LookupNode(*part, n); node && *node->name == u"a.txt") file = n;
  ASSERT_NE(file, 0u);
  RunList runs;
  ASSERT_TRUE(GetNodeRuns(*part, file, runs));
  // 4000 bytes fit in one 4 KiB cluster, so there is a single run of 8 sectors.
  EXPECT_EQ(runs, (RunList{{0, 0, image.ClusterLba(10), 8}}));
  Close(handle);
}

}  // namespace
}  // namespace salvor
