// The cluster size and heap position of lost exFAT volumes, by vote.
#include "fs/exfat/exfat_geometry_vote.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

namespace salvor {

namespace {

// Once a size has been counted for ten directories, DominantDirSize returns it at once.
constexpr uint32_t kDecisiveDirs = 10;
// Only the five origins with the largest vote totals can be chosen in ResolveVotes.
constexpr uint32_t kRankedOrigins = 5;
// DirVotes uses at most the first nine probes of a summary and compares each against the eight
// runs after it.
constexpr uint32_t kDirProbesLooked = 9;
constexpr uint32_t kDirWindow = 8;

// One shape serves both sides of the match. A probe fills `summary` and `first_cluster`, a found
// file fills `lba`, and both carry code and size.
struct SizeSample {
  uint32_t summary = 0;
  uint8_t code = 0;
  uint64_t lba = 0;
  uint32_t first_cluster = 0;
  uint32_t size = 0;
};

// Ordering by size, then type code, makes equal (size, code) pairs contiguous for lower_bound.
bool BySizeCode(const SizeSample& a, const SizeSample& b) {
  return std::tie(a.size, a.code) < std::tie(b.size, b.code);
}

using VoteMap = std::map<std::pair<uint32_t, uint64_t>, uint32_t>;

// The map's key order leaves the result sorted by (summary, origin).
std::vector<ExfatGeometryVote> VotesOf(const VoteMap& map) {
  std::vector<ExfatGeometryVote> out;
  out.reserve(map.size());
  for (const auto& [key, count] : map) out.push_back({key.first, key.second, count});
  return out;
}

VoteMap SampleVotes(std::span<const ExfatDirSummary> runs, uint32_t spc,
                    std::span<const ExfatFoundFile> files) {
  std::vector<SizeSample> probes;
  for (uint32_t i = 0; i < runs.size(); ++i) {
    const ExfatDirSummary& s = runs[i];
    // The bound keeps the index inside the 24-slot array whatever probe_count holds.
    for (uint32_t k = 0; k < std::min<uint32_t>(s.probe_count, ExfatDirSummary::kMaxProbes); ++k) {
      const ExfatProbe& p = s.probes[k];
      // Subdirectory probes, and types outside the probe list, cannot be matched by exact size.
      if (p.type_code == kExfatDirProbeCode || !IsExfatProbeType(p.type_code)) continue;
      probes.push_back({i, p.type_code, 0, p.first_cluster, p.size});
    }
  }
  VoteMap votes;
  if (probes.empty()) return votes;
  std::vector<SizeSample> samples;
  samples.reserve(files.size());
  for (const ExfatFoundFile& f : files)
    if (IsExfatProbeType(f.type_code)) samples.push_back({0, f.type_code, f.lba, 0, f.size});
  std::stable_sort(probes.begin(), probes.end(), BySizeCode);
  std::stable_sort(samples.begin(), samples.end(), BySizeCode);
  for (const SizeSample& probe : probes) {
    // Each found file of the same type and size votes for the sector where cluster 0 would lie if
    // it were this probe's file. Example: spc 8 and first cluster 100 give offset 800, so a file
    // at sector 20800 votes for origin 20000. A file at or below the offset casts no vote.
    const uint64_t offset = uint64_t{probe.first_cluster} * spc;
    auto it = std::lower_bound(samples.begin(), samples.end(), probe, BySizeCode);
    for (; it != samples.end() && it->size == probe.size && it->code == probe.code; ++it)
      if (it->lba > offset) ++votes[{probe.summary, it->lba - offset}];
  }
  return votes;
}

// A subdirectory named in run i is looked for among the entry-set runs just after it.
VoteMap DirVotes(std::span<const ExfatDirSummary> runs, uint32_t spc) {
  // Each entry-set start among the next eight runs votes for the origin that places the probe's
  // first cluster at that run. Example: spc 64 and cluster 10 give offset 640, so a run at sector
  // 100640 votes for 100000.
  VoteMap votes;
  const size_t n = runs.size();
  for (size_t i = 0; i < n; ++i) {
    const ExfatDirSummary& si = runs[i];
    const uint32_t probes = std::min<uint32_t>(
        {si.probe_count, kDirProbesLooked, static_cast<uint32_t>(ExfatDirSummary::kMaxProbes)});
    for (uint32_t k = 0; k < probes; ++k) {
      const ExfatProbe& p = si.probes[k];
      if (p.type_code != kExfatDirProbeCode) continue;
      const uint64_t offset = uint64_t{p.first_cluster} * spc;
      const size_t end = std::min(n, i + 1 + kDirWindow);
      for (size_t j = i + 1; j < end; ++j) {
        const ExfatDirSummary& sj = runs[j];
        if (sj.shape != 2 || sj.lba == si.lba) continue;
        const uint64_t distance = sj.lba > si.lba ? sj.lba - si.lba : si.lba - sj.lba;
        // The two runs must lie a whole number of clusters apart. The candidate must hold nothing
        // created before the subdirectory and must start past the offset.
        if (distance % spc != 0 || sj.earliest_created < p.created || sj.lba <= offset) continue;
        ++votes[{static_cast<uint32_t>(i), sj.lba - offset}];
      }
    }
  }
  return votes;
}

}  // namespace

std::optional<ExfatDominantSize> DominantDirSize(std::span<const ExfatDirSummary> runs,
                                                 size_t from) {
  // Sizes in the order first met, so that ties go to the first.
  std::vector<std::pair<uint32_t, uint64_t>> tallies;
  // Counts add up per size. Example: 4096 with 3, 32768 with 7, then 4096 with 8 brings 4096 to
  // 11, and it returns at once as decisive although later summaries go unread.
  for (size_t i = from; i < runs.size(); ++i) {
    const ExfatDirSummary& s = runs[i];
    // Zero means the summary names no subdirectory.
    if (s.smallest_dir_size == 0) continue;
    auto it = std::find_if(tallies.begin(), tallies.end(),
                           [&](const auto& t) { return t.first == s.smallest_dir_size; });
    if (it == tallies.end()) it = tallies.insert(tallies.end(), {s.smallest_dir_size, 0});
    it->second += s.smallest_dir_count;
    if (it->second >= kDecisiveDirs) return ExfatDominantSize{it->first, true};
  }
  if (tallies.empty()) return std::nullopt;
  auto best = tallies.begin();
  for (auto it = tallies.begin(); it != tallies.end(); ++it)
    if (it->second > best->second) best = it;
  return ExfatDominantSize{best->first, false};
}

std::vector<ExfatDirSizeGroup> GroupByDirSize(std::span<const ExfatDirSummary> runs) {
  std::vector<ExfatDirSizeGroup> groups;
  // The first group's size is the one dominant over the whole list. The group begins at the first
  // run of that size, so earlier runs fall in no group.
  const std::optional<ExfatDominantSize> first = DominantDirSize(runs, 0);
  if (!first) return groups;
  uint32_t size = first->size;
  bool started = false;
  ExfatDirSizeGroup group;
  for (uint32_t i = 0; i < runs.size(); ++i) {
    const ExfatDirSummary& s = runs[i];
    if (s.smallest_dir_size == 0) continue;
    if (s.smallest_dir_size == size) {
      // This takes the smallest subdirectory to fill one cluster: 32768 bytes give 64 sectors per
      // cluster.
      if (!started) group = {i, i, size / 512, 0};
      started = true;
      group.last = i;
      group.dirs += s.smallest_dir_count;
      continue;
    }
    if (!started) continue;
    // A different size splits the group only when it is decisive from this run on. Otherwise the
    // run is passed over, and the group's span may still cover it.
    const std::optional<ExfatDominantSize> here = DominantDirSize(runs, i);
    if (!here || !here->decisive || here->size != s.smallest_dir_size) continue;
    groups.push_back(group);
    size = s.smallest_dir_size;
    group = {i, i, size / 512, s.smallest_dir_count};
  }
  if (started) groups.push_back(group);
  return groups;
}

std::vector<ExfatGeometryVote> CollectGeometryVotes(std::span<const ExfatDirSummary> runs,
                                                    uint32_t spc,
                                                    std::span<const ExfatFoundFile> files) {
  // Without a cluster size, no sector offset can be formed.
  if (spc == 0) return {};
  VoteMap votes = SampleVotes(runs, spc, files);
  // Subdirectory votes are a fallback, counted only when no file probe matched.
  if (votes.empty()) votes = DirVotes(runs, spc);
  return VotesOf(votes);
}

std::vector<ExfatHeapRange> ResolveVotes(std::span<const ExfatGeometryVote> votes, uint32_t n,
                                         uint32_t spc) {
  std::vector<ExfatHeapRange> ranges;
  if (n == 0 || spc == 0 || votes.empty()) return ranges;
  // Per summary, only its best-supported origins.
  std::map<uint32_t, uint32_t> best;
  for (const ExfatGeometryVote& v : votes) {
    if (v.summary >= n) continue;
    uint32_t& b = best[v.summary];
    b = std::max(b, v.votes);
  }
  std::vector<ExfatGeometryVote> kept;
  for (const ExfatGeometryVote& v : votes)
    if (v.summary < n && v.votes == best[v.summary]) kept.push_back(v);
  if (kept.empty()) return ranges;
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return std::tie(a.summary, a.origin) < std::tie(b.summary, b.origin);
  });
  // The five origins with the most support, first met first on ties.
  std::vector<std::pair<uint64_t, uint64_t>> totals;  // origin, votes
  // Totals are built in (summary, origin) order, so the stable sort below leaves tied origins in
  // that first-met order.
  for (const ExfatGeometryVote& v : kept) {
    auto it = std::find_if(totals.begin(), totals.end(),
                           [&](const auto& t) { return t.first == v.origin; });
    if (it == totals.end()) it = totals.insert(totals.end(), {v.origin, 0});
    it->second += v.votes;
  }
  std::stable_sort(totals.begin(), totals.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (totals.size() > kRankedOrigins) totals.resize(kRankedOrigins);
  auto rank = [&](uint64_t origin) -> size_t {
    for (size_t r = 0; r < totals.size(); ++r)
      if (totals[r].first == origin) return r;
    return totals.size();
  };
  // One vote per summary: its origin that ranks best.
  std::vector<ExfatGeometryVote> chosen;
  // Votes in `kept` are grouped by summary. Each group gives the origin with the best rank, and a
  // summary whose origins all fall outside the top five gives nothing.
  for (size_t i = 0; i < kept.size();) {
    size_t j = i;
    const ExfatGeometryVote* pick = nullptr;
    for (; j < kept.size() && kept[j].summary == kept[i].summary; ++j)
      if (rank(kept[j].origin) < totals.size() &&
          (!pick || rank(kept[j].origin) < rank(pick->origin)))
        pick = &kept[j];
    if (pick) chosen.push_back(*pick);
    i = j;
  }
  // A range opens only where three consecutive chosen votes share an origin. It then extends over
  // later votes with that origin, even past votes that disagree: origins A,A,A,B,A,C,C,C give A
  // through the fifth vote and C from the sixth. heap_start adds two clusters to the origin.
  if (chosen.size() >= 3) {
    std::optional<uint64_t> current;
    for (size_t i = 0; i < chosen.size(); ++i) {
      const ExfatGeometryVote& v = chosen[i];
      if (current && v.origin == *current) {
        ranges.back().last = v.summary;
        continue;
      }
      if (i + 2 < chosen.size() && chosen[i + 1].origin == v.origin &&
          chosen[i + 2].origin == v.origin) {
        ranges.push_back({ranges.empty() ? 0 : v.summary, v.summary, spc, v.origin + 2ull * spc});
        current = v.origin;
      }
    }
  }
  if (!ranges.empty()) {
    // The last range reaches the final summary. Failing any agreeing triple, one range covers all
    // n with the top-ranked origin, which exists because `kept` was not empty.
    ranges.back().last = n - 1;
  } else {
    ranges.push_back({0, n - 1, spc, totals.front().first + 2ull * spc});
  }
  return ranges;
}

void AdjustGeometryRanges(std::vector<ExfatHeapRange>& ranges,
                          std::span<const ExfatDirSummary> runs) {
  if (ranges.empty()) return;
  if (runs.empty()) {
    ranges.clear();
    return;
  }
  const uint32_t n = static_cast<uint32_t>(runs.size());
  // The outer ranges are stretched to both ends of the list.
  ranges.front().first = 0;
  ranges.back().last = n - 1;
  for (size_t i = 1; i < ranges.size(); ++i) {
    const uint32_t e = ranges[i].first;
    // A range starting at summary 0 takes no gap handling.
    if (e == 0) continue;
    const uint32_t k = ranges[i - 1].last;
    // The gap goes to the earlier range, and the later one starts at the first gap run at or past
    // its heap start, so those runs lie in both. Example: ranges 0..4 and 10..15, heap start
    // 50000, runs 5..9 at sectors 30000, 40000, 52000, 53000, 54000 give 0..9 and 7..15.
    ranges[i - 1].last = e - 1;
    for (uint64_t m = uint64_t{k} + 1; m < e; ++m) {
      if (runs[m].lba >= ranges[i].heap_start) {
        ranges[i].first = static_cast<uint32_t>(m);
        break;
      }
    }
  }
  // Drops ranges the moves left inverted, such as an earlier range whose successor starts at or
  // before its first summary.
  std::erase_if(ranges, [&](const ExfatHeapRange& r) { return r.first > r.last || r.last >= n; });
}

std::vector<ExfatHeapRange> InferExfatGeometry(std::span<const ExfatDirSummary> runs,
                                               std::span<const ExfatFoundFile> files) {
  std::vector<ExfatHeapRange> all;
  const bool anySample = std::any_of(files.begin(), files.end(), [](const ExfatFoundFile& f) {
    return IsExfatProbeType(f.type_code);
  });
  // Without a found file of a probe type, no geometry is given, even though subdirectory votes
  // might exist.
  if (!anySample) return all;
  for (const ExfatDirSizeGroup& group : GroupByDirSize(runs)) {
    if (group.spc == 0 || group.last < group.first || group.last >= runs.size()) continue;
    const auto sub = runs.subspan(group.first, size_t{group.last} - group.first + 1);
    // Votes and ranges use indices within the group; adding group.first maps them back to the
    // whole list.
    const std::vector<ExfatGeometryVote> votes = CollectGeometryVotes(sub, group.spc, files);
    for (ExfatHeapRange r : ResolveVotes(votes, static_cast<uint32_t>(sub.size()), group.spc)) {
      r.first += group.first;
      r.last += group.first;
      all.push_back(r);
    }
  }
  AdjustGeometryRanges(all, runs);
  return all;
}

}  // namespace salvor
