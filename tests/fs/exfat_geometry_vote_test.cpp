// The cluster-size grouping and the heap-position vote that place lost exFAT volumes.
#include <gtest/gtest.h>

#include <vector>

#include "fs/exfat/exfat_geometry_vote.h"

namespace salvor {
namespace {

constexpr uint8_t kJpg = 46;
constexpr uint8_t kZip = 61;

ExfatDirSummary DirRun(uint64_t lba, uint32_t smallestDir = 0, uint32_t dirs = 0) {
  ExfatDirSummary s;
  s.shape = 2;
  s.lba = lba;
  s.sectors = 8;
  s.smallest_dir_size = smallestDir;
  s.smallest_dir_count = dirs;
  return s;
}

void AddProbe(ExfatDirSummary& s, uint8_t code, uint32_t cluster, uint32_t size,
              uint32_t created = 0) {
  s.probes[s.probe_count++] = {code, cluster, size, created};
}

TEST(ExfatDirSizeGroups, DecisiveSizesStartGroupsAndOthersAreSkipped) {
  // Ten 128 KiB subdirectories from the first run on: decisive, 256 sectors per cluster.
  std::vector<ExfatDirSummary> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(DirRun(1000 + i * 256, 131072, 2));
  auto dominant = DominantDirSize(runs, 0);
  ASSERT_TRUE(dominant);
  EXPECT_EQ(dominant->size, 131072u);
  EXPECT_TRUE(dominant->decisive);

  // A lone 16 KiB run in the middle is passed over; a later stretch where 32 KiB is
  // decisive from there on starts a group of its own.
  runs.push_back(DirRun(5000, 16384, 1));
  runs.push_back(DirRun(6000, 0, 0));
  runs.push_back(DirRun(7000, 131072, 1));
  for (int i = 0; i < 4; ++i) runs.push_back(DirRun(9000 + i * 64, 32768, 3));
  const std::vector<ExfatDirSizeGroup> groups = GroupByDirSize(runs);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (ExfatDirSizeGroup{0, 7, 256, 11}));
  EXPECT_EQ(groups[1], (ExfatDirSizeGroup{8, 11, 64, 12}));

  // Without a decisive size the most counted one wins, the first on ties.
  const std::vector<ExfatDirSummary> few{DirRun(1, 4096, 2), DirRun(2, 8192, 2), DirRun(3, 0, 0)};
  dominant = DominantDirSize(few, 0);
  ASSERT_TRUE(dominant);
  EXPECT_EQ(dominant->size, 4096u);
  EXPECT_FALSE(dominant->decisive);
  EXPECT_FALSE(DominantDirSize(few, 2));
  EXPECT_TRUE(GroupByDirSize(std::vector<ExfatDirSummary>{DirRun(1)}).empty());
}

TEST(ExfatGeometryVotes, FileProbesMeetFilesOfTheSameTypeAndSize) {
  // A jpg with first cluster 1000 and 2,345,678 bytes, carved at sector 9,000,000 with
  // 64 sectors per cluster: cluster 0 at 8,936,000, the heap at 8,936,128.
  std::vector<ExfatDirSummary> runs{DirRun(8937000)};
  AddProbe(runs[0], kJpg, 1000, 2345678);
  const std::vector<ExfatFoundFile> files{{kJpg, 9000000, 2345678},
                                          {kZip, 7000000, 2345678},   // other type
                                          {kJpg, 9500000, 2345679}};  // other size
  const auto votes = CollectGeometryVotes(runs, 64, files);
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0], (ExfatGeometryVote{0, 8936000, 1}));
  const auto ranges = ResolveVotes(votes, 1, 64);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0], (ExfatHeapRange{0, 0, 64, 8936128}));

  // Past 2 TiB the origin keeps all its bits.
  const uint64_t far = (uint64_t{5} << 32) + 12345 * 64;
  std::vector<ExfatDirSummary> high{DirRun(far)};
  AddProbe(high[0], kJpg, 7, 5000);
  const std::vector<ExfatFoundFile> highFiles{{kJpg, far + 7 * 64, 5000}};
  const auto highVotes = CollectGeometryVotes(high, 64, highFiles);
  ASSERT_EQ(highVotes.size(), 1u);
  EXPECT_EQ(highVotes[0].origin, far);
  // A file lying below where its cluster would start gives no vote.
  EXPECT_TRUE(
      CollectGeometryVotes(high, 64, std::vector<ExfatFoundFile>{{kJpg, 6 * 64, 5000}}).empty());
}

TEST(ExfatGeometryVotes, SubdirectoriesAreLookedForInAWindowOfEight) {
  // Without file probes, a subdirectory named by run 0 (cluster 10, 8 sectors per
  // cluster) is matched against the entry-set runs that follow it.
  constexpr uint64_t kOrigin = 4000;
  std::vector<ExfatDirSummary> runs{DirRun(kOrigin + 3 * 8)};
  AddProbe(runs[0], kExfatDirProbeCode, 10, 4096, 100);
  for (int i = 0; i < 7; ++i) runs.push_back(DirRun(100000 + i * 8));
  runs.push_back(DirRun(kOrigin + 10 * 8));  // index 8: inside the window
  runs.back().earliest_created = 200;
  // The runs in between were made before the subdirectory and are no candidates.
  auto votes = CollectGeometryVotes(runs, 8, {});
  ASSERT_EQ(votes.size(), 1u);
  EXPECT_EQ(votes[0], (ExfatGeometryVote{0, kOrigin, 1}));

  // One run further on it is out of sight.
  runs.insert(runs.begin() + 1, DirRun(200000));
  EXPECT_TRUE(CollectGeometryVotes(runs, 8, {}).empty());

  // Nor is a run made before the subdirectory, or one off the cluster grid.
  runs.erase(runs.begin() + 1);
  runs.back().earliest_created = 50;
  EXPECT_TRUE(CollectGeometryVotes(runs, 8, {}).empty());
  runs.back().earliest_created = 200;
  runs.back().lba += 3;
  EXPECT_TRUE(CollectGeometryVotes(runs, 8, {}).empty());
}

TEST(ExfatGeometryVotes, ResolveVotesIntoRanges) {
  struct Case {
    const char* name;
    std::vector<ExfatGeometryVote> votes;
    uint32_t n;
    std::vector<ExfatHeapRange> want;
  };
  const std::vector<Case> cases{
      {"three agreeing runs start a range; one disagreeing run does not split it",
       {{0, 1000, 2}, {1, 1000, 1}, {2, 1000, 1}, {3, 5000, 3}, {4, 1000, 1}},
       6,
       {{0, 5, 8, 1016}}},
      {"a second stretch of three starts a second range",
       {{0, 1000, 1}, {1, 1000, 1}, {2, 1000, 1}, {3, 9000, 1}, {4, 9000, 1}, {5, 9000, 1}},
       6,
       {{0, 2, 8, 1016}, {3, 5, 8, 9016}}},
      {"fewer than three runs: one range at the best-ranked origin",
       {{0, 3000, 1}, {1, 7000, 4}},
       4,
       {{0, 3, 8, 7016}}},
      {"only a summary's best-supported origins count",
       {{0, 3000, 1}, {0, 7000, 2}, {1, 3000, 1}},
       2,
       {{0, 1, 8, 7016}}},
      {"no votes: no range", {}, 4, {}},
      {"votes for summaries out of range are ignored", {{9, 1000, 1}}, 4, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveVotes(c.votes, c.n, 8), c.want) << c.name;
  }
  EXPECT_TRUE(ResolveVotes(std::vector<ExfatGeometryVote>{{0, 1000, 1}}, 0, 8).empty());
  EXPECT_TRUE(ResolveVotes(std::vector<ExfatGeometryVote>{{0, 1000, 1}}, 1, 0).empty());
}

TEST(ExfatGeometryVotes, AdjustedRangesCoverEveryRun) {
  // Runs 3 and 4 lie between two ranges: both go to the earlier one, and run 4, which
  // lies past the later heap start, to the later one as well.
  std::vector<ExfatDirSummary> runs;
  for (uint64_t lba : {100, 200, 300, 400, 9100, 9200, 9300}) runs.push_back(DirRun(lba));
  std::vector<ExfatHeapRange> ranges{{1, 2, 8, 16}, {5, 5, 8, 9016}};
  AdjustGeometryRanges(ranges, runs);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (ExfatHeapRange{0, 4, 8, 16}));
  EXPECT_EQ(ranges[1], (ExfatHeapRange{4, 6, 8, 9016}));

  // A range squeezed to nothing by the next one's start is dropped.
  std::vector<ExfatHeapRange> squeezed{{0, 3, 8, 16}, {0, 3, 8, 9016}, {2, 3, 8, 20000}};
  AdjustGeometryRanges(squeezed, runs);
  for (const auto& r : squeezed) EXPECT_LE(r.first, r.last);
}

TEST(ExfatGeometryVotes, InferNeedsFoundFilesOfTheProbeTypes) {
  std::vector<ExfatDirSummary> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(DirRun(2048 + 64 + i * 64, 32768, 3));
    AddProbe(runs.back(), kJpg, 20 + i, 1000 + i);
  }
  std::vector<ExfatFoundFile> files;
  for (int i = 0; i < 4; ++i) files.push_back({kJpg, 2048 + uint64_t(20 + i) * 64, 1000u + i});
  auto ranges = InferExfatGeometry(runs, files);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0], (ExfatHeapRange{0, 3, 64, 2048 + 128}));
  EXPECT_TRUE(InferExfatGeometry(runs, {}).empty());
  files = {{kZip + 100, 5000, 1000}};
  EXPECT_TRUE(InferExfatGeometry(runs, files).empty());
}

}  // namespace
}  // namespace salvor
