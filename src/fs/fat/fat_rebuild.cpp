// FAT32 volume rebuilding from found directory sectors and allocation tables.
#include "fs/fat/fat_rebuild.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/diagnostics.h"
#include "base/strings.h"
#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_layout.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_volume.h"
#include "results/node_table.h"
#include "results/recycle_bin.h"

namespace salvor {

namespace {

// Table hits larger than this (64 MiB) are not read as candidates.
constexpr uint64_t kMaxCandidateBytes = 0x4000000;
// A candidate table must lie before the root run and fewer than this many sectors before it.
constexpr uint64_t kMaxTableDistance = 0x23000;
// A table is accepted only when more than this many entries agree with it. CountAgreeing stops
// counting once the count passes this.
constexpr uint32_t kMatchCount = 31;
// Directories one table match may walk; a crafted tree must not keep it busy.
constexpr size_t kMaxMatchDirs = 65536;

bool RunFull(const FatDirSummary& s, bool first) {
  // At 16 used entries a 512-byte sector is full, and the run may continue into the next sector.
  // On a run's first sector, a label adds one and dot entries add two.
  uint32_t used = uint32_t{s.normal_entries} + s.long_entries;
  if (first && s.shape == FatDirSummary::kLabel) used += 1;
  if (first && s.shape == FatDirSummary::kDotEntries) used += 2;
  return used >= 16;
}

struct VolumeShape {
  uint64_t data_start = 0;
  uint32_t spc = 0;
  // Orders by data start, then cluster size, for use as a map key.
  bool operator<(const VolumeShape& o) const {
    return data_start != o.data_start ? data_start < o.data_start : spc < o.spc;
  }
};

// The cluster a run's first sector holds in a volume whose clusters start at `data`.
std::optional<uint64_t> RunCluster(uint64_t lba, uint64_t data, uint32_t spc) {
  // Example: data 2048, spc 8. LBA 2072 gives (24 / 8) + 2 = cluster 5; LBA 2070 is off a boundary
  // and gives nullopt.
  if (spc == 0 || lba < data || (lba - data) % spc != 0) return std::nullopt;
  return (lba - data) / spc + 2;
}

// Pairs (data start, cluster size) that the "." entries of the runs agree on.
std::vector<VolumeShape> GeometryVotes(std::span<const FatDirRun> runs) {
  // Each dot-entry run with own cluster h votes, for every cluster size 1..128, for the data start
  // it implies. Example: LBA 10000 with h 4 votes 9998 for spc 1, 9996 for spc 2, and so on to
  // 9744 for spc 128.
  std::map<VolumeShape, uint32_t> votes;
  for (const FatDirRun& run : runs) {
    if (run.summary.shape != FatDirSummary::kDotEntries) continue;
    const uint64_t h = run.summary.own_cluster;
    if (h < 2 || h > kFat32LastCluster) continue;
    for (uint32_t spc = 1; spc <= 128; spc *= 2) {
      const uint64_t back = uint64_t{spc} * (h - 2);
      // Sizes that would put the data start before LBA 0 cast no vote.
      if (back > run.lba) continue;
      ++votes[{run.lba - back, spc}];
    }
  }
  std::vector<std::pair<VolumeShape, uint32_t>> ranked(votes.begin(), votes.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<VolumeShape> kept;
  // Shapes with more than five votes are kept, fewest votes first. If none qualify, the single top
  // shape is kept when it has more than three.
  for (const auto& [shape, count] : ranked)
    if (count > 5) kept.push_back(shape);
  if (kept.empty() && !ranked.empty() && ranked.back().second > 3)
    kept.push_back(ranked.back().first);
  return kept;
}

// Which of `runs` a volume adopts: directories inside its data area on a cluster
// boundary whose clusters fit it; with `byTime`, only those written while it was in use.
std::vector<size_t> SelectRuns(const PartInfo& part, std::span<const FatDirRun> runs, bool byTime,
                               uint64_t rangeEnd) {
  const FatGeometry g = FatGeometryOf(part);
  const uint64_t end = std::min(part.start_lba + part.sector_count, rangeEnd);
  std::vector<size_t> selected;
  for (size_t i = 0; i < runs.size(); ++i) {
    const FatDirRun& run = runs[i];
    if (run.summary.shape == FatDirSummary::kLabel) continue;
    // Only runs in [start_lba, min(volume end, rangeEnd)) are considered.
    if (run.lba >= end || run.lba < part.start_lba) continue;
    const auto c = RunCluster(run.lba, g.first_data, g.spc);
    // A run must start on a cluster boundary, and its highest referenced cluster must lie below
    // cluster_count.
    if (!c || run.summary.highest_cluster >= g.cluster_count) continue;
    if (byTime) {
      // With byTime, a run older than live_time_min is dropped. The upper limit applies only when
      // is_volume is false.
      if (run.summary.time < part.live_time_min) continue;
      if (!part.is_volume && run.summary.time > part.live_time_max) continue;
    }
    // A dot-entry run must sit at the cluster its "." entry names.
    if (run.summary.shape == FatDirSummary::kDotEntries && run.summary.own_cluster != *c) continue;
    selected.push_back(i);
  }
  // Parents before their subdirectories, so that a parent's walk takes its children in.
  std::set<uint64_t> own;
  for (size_t i : selected) own.insert(*RunCluster(runs[i].lba, g.first_data, g.spc));
  // Runs without dot entries, or whose parent cluster is not among the selected runs, move to the
  // front. Both groups keep their relative order.
  std::stable_partition(selected.begin(), selected.end(), [&](size_t i) {
    const FatDirSummary& s = runs[i].summary;
    return s.shape != FatDirSummary::kDotEntries || own.count(s.parent_cluster) == 0;
  });
  return selected;
}

void AdoptRuns(PartInfo& part, DiskHandle& handle, std::span<const FatDirRun> runs,
               std::span<const ScanHitCode> hits, bool byTime, uint64_t rangeEnd,
               const FsParseOptions& options) {
  const std::vector<size_t> selected = SelectRuns(part, runs, byTime, rangeEnd);
  if (selected.empty()) return;
  const FatGeometry g = FatGeometryOf(part);
  NodeTable& table = TableOf(part);
  // The root and lost nodes are created only when the volume has no root yet.
  if (!table.LookupNode(NodeTable::kRoot, true)) CreateRootAndLost(part);
  // Nodes numbered from first_new on are the ones this adoption adds; only they are relocated
  // below.
  const uint32_t first_new = table.nextNumber();
  ClusterKindMap map(g, hits);
  std::vector<FoundDir> found;
  for (size_t i : selected) {
    if (options.StopRequested()) return;
    const FatDirRun& run = runs[i];
    // Checked for each run inside the loop, so a run that enters fat_visited after adoption starts
    // is skipped too.
    if (options.context->fat_visited.Contains(run.lba)) continue;
    const uint64_t cluster = *RunCluster(run.lba, g.first_data, g.spc);
    const uint32_t number = table.MakeRunPlaceholder(cluster, run.lba);
    if (number == 0) continue;
    ParseFatDir(part, handle, static_cast<uint32_t>(cluster), number, true, false, &map, options);
    found.push_back({run.lba, number});
  }
  // Each parsed run's LBA is paired with its placeholder number for AdoptPlaceholders.
  AdoptPlaceholders(part, found);
  RelocateFat32Entries(part, handle, map, first_new, table.nextNumber(), true, options);
}

// The number of entries of the group's tree that agree with `table`, or nullopt when one
// contradicts it.
std::optional<uint32_t> CountAgreeing(DiskHandle& handle, uint64_t rootLba, uint32_t spc,
                                      std::span<const uint8_t> table) {
  const uint64_t entries = table.size() / 4;
  auto entry = [&](uint64_t c) { return Le32(table, static_cast<size_t>(c * 4)); };
  uint32_t counted = 0;
  // A depth-first walk from the root run. The root is taken as cluster 2, so cluster c is read at
  // rootLba + spc × (c - 2).
  std::vector<uint64_t> pending{rootLba};
  std::set<uint64_t> seen{rootLba};
  std::vector<uint8_t> dir(size_t{spc} * 512);
  const uint64_t cluster_bytes = uint64_t{spc} * 512;
  // The walk stops once more than kMaxMatchDirs directories have been seen.
  while (!pending.empty() && seen.size() <= kMaxMatchDirs) {
    const uint64_t lba = pending.back();
    pending.pop_back();
    ReadSectorsOrZero(handle, lba, spc, dir.data());
    bool all_dir = true;
    for (uint32_t s = 0; all_dir && s < spc; ++s)
      all_dir = IsFatDirSector(std::span<const uint8_t>(dir).subspan(size_t{s} * 512, 512));
    // A cluster whose sectors are not all directory sectors adds nothing and contradicts nothing.
    if (!all_dir) continue;
    for (size_t off = 0; off + kFatEntrySize <= dir.size(); off += kFatEntrySize) {
      const auto e = std::span<const uint8_t>(dir).subspan(off, kFatEntrySize);
      if (e[0] == 0) break;
      const uint8_t attr = e[fat_entry::kAttributes];
      if (e[0] == kFatDeleted || (attr & 0x3F) == kAttrLongName || (attr & kAttrVolumeLabel))
        continue;
      if (e[0] == '.') continue;
      const uint64_t c = (uint64_t{Le16(e, fat_entry::kFirstClusterHigh)} << 16) |
                         Le16(e, fat_entry::kFirstClusterLow);
      // Clusters outside the table and empty files are skipped.
      if (c < 2 || c >= entries) continue;
      const uint64_t size = Le32(e, fat_entry::kFileSize);
      const bool is_dir = (attr & kAttrDirectory) != 0;
      if (!is_dir && size == 0) continue;
      // There is a contradiction when the entry before c points at c, making c a continuation, or
      // when entry c is free.
      if (entry(c - 1) == c || entry(c) == 0) return std::nullopt;
      if (!is_dir) {
        // A file that fits one cluster must have the end mark 0x0FFFFFFF in entry c; a larger one
        // must not. Example: spc 8 gives 4096 bytes, so a 5000-byte file whose entry is 0x0FFFFFFF
        // contradicts the table.
        const bool one = size <= cluster_bytes;
        if (one && entry(c) != kFat32Mask) return std::nullopt;
        if (!one && entry(c) == kFat32Mask) return std::nullopt;
      }
      // The result is at most kMatchCount + 1, because counting stops as soon as it passes
      // kMatchCount.
      if (++counted > kMatchCount) return counted;
      if (is_dir) {
        const uint64_t sub = rootLba + uint64_t{spc} * (c - 2);
        if (seen.insert(sub).second) pending.push_back(sub);
      }
    }
  }
  return counted;
}

}  // namespace

std::vector<FatDirRun> FatDirRuns(std::span<const ScanHitCode> hits,
                                  const VisitedSectors& visited) {
  std::vector<size_t> dir_hits;
  for (size_t i = 0; i < hits.size(); ++i)
    if (hits[i].type_code == kCodeFatDir) dir_hits.push_back(i);
  std::vector<FatDirRun> runs;
  for (size_t k = 0; k < dir_hits.size(); ++k) {
    const ScanHitCode& hit = hits[dir_hits[k]];
    // A hit without its summary cannot be placed in a run.
    if (!hit.summary) {
      Trace("FAT rebuilding: a directory-entry hit without its summary is skipped");
      continue;
    }
    const FatDirSummary& s = *hit.summary;
    // A sector with a label or dot-entry shape starts a new run, but only if it holds normal
    // entries.
    if (s.shape != FatDirSummary::kOther) {
      if (s.normal_entries == 0) continue;
      runs.push_back({hit.lba, 1, s, RunFull(s, true)});
      continue;
    }
    if (!runs.empty()) {
      FatDirRun& last = runs.back();
      // A kOther sector extends the last run only when it directly follows it and the last sector
      // was full. The run keeps the earliest nonzero time and the highest cluster, and the
      // directory counts are summed.
      if (last.last_full && hit.lba == last.lba + last.sectors) {
        ++last.sectors;
        if (s.time != 0 && (last.summary.time == 0 || s.time < last.summary.time))
          last.summary.time = s.time;
        last.summary.highest_cluster = std::max(last.summary.highest_cluster, s.highest_cluster);
        last.summary.directories = static_cast<uint16_t>(last.summary.directories + s.directories);
        last.last_full = RunFull(s, false);
        continue;
      }
    }
    // Otherwise a kOther sector starts its own run only when the previous run ended full or the
    // next directory hit is on the very next sector. Isolated sectors are dropped.
    const bool last_full = !runs.empty() && runs.back().last_full;
    const bool next_behind = k + 1 < dir_hits.size() && hits[dir_hits[k + 1]].lba == hit.lba + 1;
    if (last_full || next_behind) runs.push_back({hit.lba, 1, s, RunFull(s, false)});
  }
  // Runs whose first sector was already visited are removed.
  std::erase_if(runs, [&](const FatDirRun& run) { return visited.Contains(run.lba); });
  return runs;
}

const FatCandidate* MatchFatTable(DiskHandle& handle, std::span<const FatDirRun> group,
                                  uint32_t spc, std::span<const FatCandidate> candidates) {
  if (group.empty()) return nullptr;
  const uint64_t root = group.front().lba;
  for (const FatCandidate& candidate : candidates) {
    // Only tables before the root and within kMaxTableDistance are tried.
    if (candidate.lba >= root || root - candidate.lba >= kMaxTableDistance) continue;
    const auto counted = CountAgreeing(handle, root, spc, candidate.bytes);
    // The first candidate in range decides: if it contradicts or agrees too little, no later
    // candidate is tried.
    if (!counted || *counted <= kMatchCount) return nullptr;
    Trace(Utf16ToUtf8(Format16("MatchFatTable MatchNum: %u  FatTableLba: %llu  FatTableSize: %u",
                               *counted, static_cast<unsigned long long>(candidate.lba),
                               static_cast<unsigned>(candidate.bytes.size()))));
    return &candidate;
  }
  return nullptr;
}

std::optional<PartInfo> BuildFatVolume(DiskHandle& handle, uint64_t dataStart, uint32_t spc,
                                       const FatCandidate* fat, std::vector<FatDirRun>& runs,
                                       std::span<const ScanHitCode> hits,
                                       const FsParseOptions& options) {
  PartInfo part;
  part.start_lba = dataStart;
  part.fs_type = FsType::RebuiltFat32;
  part.fs_name = FsNameOf(FsType::RebuiltFat32);
  part.device_path = handle.device_path;
  if (fat) {
    part.fat_table = fat->bytes;
    // One table entry maps one cluster. Example: a 4 MiB table has 1,048,576 entries, which with
    // spc 8 gives 8,388,608 sectors. Without a table, the count is spc × kFat32LastCluster cut to
    // 32 bits.
    part.sector_count = uint64_t{spc} * (fat->bytes.size() / 4);
  } else {
    part.sector_count = static_cast<uint32_t>(uint64_t{spc} * kFat32LastCluster);
  }
  // Reserved sectors, table count and table sizes stay 0, so that the clusters start
  // at start_lba.
  auto& boot = part.boot_sector;
  boot[fat_bpb::kSectorsPerCluster] = static_cast<uint8_t>(spc);
  // The total is capped at 0xFFFFFFFF and written little-endian into the 32-bit total field.
  const uint32_t total = static_cast<uint32_t>(std::min<uint64_t>(part.sector_count, 0xFFFFFFFF));
  for (int i = 0; i < 4; ++i)
    boot[fat_bpb::kTotalSectors32 + i] = static_cast<uint8_t>(total >> (8 * i));
  // The root-cluster field is set to 2 and the 0x55 0xAA signature is written.
  boot[fat32_ebpb::kRootCluster] = 2;
  boot[boot_sector::kSignature] = 0x55;
  boot[boot_sector::kSignature + 1] = 0xAA;
  CreateRootAndLost(part);
  const FatGeometry g = FatGeometryOf(part);
  ClusterKindMap map(g, hits);
  // The root is parsed into kRoot before the found runs are adopted.
  ParseFatDir(part, handle, 0, NodeTable::kRoot, false, false, &map, options);
  // A rebuilt volume has no live-time window yet: its runs are taken by place alone.
  AdoptRuns(part, handle, runs, hits, false, UINT64_MAX, options);
  RelocateFat32Entries(part, handle, map, NodeTable::kRoot, TableOf(part).nextNumber(), true,
                       options);
  SummarizeFatVolume(part);
  LinkTree(part, true);
  MergeRecycleDirs(part);
  // A volume that gained no node after the root is discarded.
  if (TableOf(part).nextNumber() <= NodeTable::kRoot + 1) return std::nullopt;
  return part;
}

void RebuildFatVolumes(DiskHandle& handle, std::span<const ScanHitCode> hits,
                       std::vector<PartInfo>& partitions, const FsParseOptions& options) {
  // Order of work: adopt into the known FAT32 volumes, vote on shapes, read candidate tables,
  // build volumes with and then without a table, and finally give leftover runs to their volumes.
  std::vector<FatDirRun> runs = FatDirRuns(hits, options.context->fat_visited);
  // Adoption into the FAT32 volumes already known.
  for (PartInfo& part : partitions) {
    if (options.StopRequested()) return;
    if (part.fs_type != FsType::Fat32) continue;
    AdoptRuns(part, handle, runs, hits, true, UINT64_MAX, options);
  }
  // Runs taken in by the known volumes are removed before voting, so they cast no votes.
  std::erase_if(
      runs, [&](const FatDirRun& run) { return options.context->fat_visited.Contains(run.lba); });
  const std::vector<VolumeShape> shapes = GeometryVotes(runs);

  std::vector<FatCandidate> candidates;
  for (const ScanHitCode& hit : hits) {
    // Only sized table hits are read. Their size is rounded down to whole sectors, and a failed
    // read drops the candidate.
    if (hit.type_code != kCodeFatTable || hit.status != FatTableLength::kSized) continue;
    if (hit.size == 0 || hit.size > kMaxCandidateBytes ||
        options.context->fat_visited.Contains(hit.lba))
      continue;
    FatCandidate candidate;
    candidate.lba = hit.lba;
    const uint32_t sectors = static_cast<uint32_t>(hit.size / 512);
    candidate.bytes.assign(size_t{sectors} * 512, 0);
    if (sectors == 0 || !ReadSectorsOrZero(handle, hit.lba, sectors, candidate.bytes.data()))
      continue;
    candidates.push_back(std::move(candidate));
  }

  for (const VolumeShape& shape : shapes) {
    for (size_t r = 0; r < runs.size(); ++r) {
      if (options.StopRequested()) return;
      const FatDirRun& root = runs[r];
      // The root of a shape is a run without dot entries that starts exactly at its data start,
      // which is cluster 2.
      if (root.summary.shape == FatDirSummary::kDotEntries || root.lba != shape.data_start)
        continue;
      if (options.context->fat_visited.Contains(root.lba)) continue;
      std::vector<FatDirRun> group{root};
      for (const FatDirRun& run : runs) {
        if (run.summary.shape != FatDirSummary::kDotEntries) continue;
        const uint64_t own = run.summary.own_cluster;
        // Dot-entry runs join the group when they sit where their own cluster places them under
        // this shape.
        if (own >= 2 && run.lba == shape.data_start + uint64_t{shape.spc} * (own - 2))
          group.push_back(run);
      }
      // The root plus at least two subdirectories are needed.
      if (group.size() <= 2) continue;
      const FatCandidate* fat = MatchFatTable(handle, group, shape.spc, candidates);
      // A missing table does not stop the build; all runs are passed, and visited ones are skipped
      // during adoption.
      if (auto built =
              BuildFatVolume(handle, shape.data_start, shape.spc, fat, runs, hits, options))
        partitions.push_back(std::move(*built));
    }
  }

  // Volumes without a table, from subdirectories alone.
  for (const VolumeShape& shape : shapes) {
    if (options.StopRequested()) return;
    uint32_t consistent = 0;
    // Only unvisited runs are counted, so a shape qualifies here only through runs the earlier
    // passes left.
    for (const FatDirRun& run : runs) {
      if (run.summary.shape != FatDirSummary::kDotEntries ||
          options.context->fat_visited.Contains(run.lba))
        continue;
      const uint64_t own = run.summary.own_cluster;
      if (own >= 2 && run.lba == shape.data_start + uint64_t{shape.spc} * (own - 2)) ++consistent;
    }
    if (consistent <= 2) continue;
    if (auto built =
            BuildFatVolume(handle, shape.data_start, shape.spc, nullptr, runs, hits, options))
      partitions.push_back(std::move(*built));
  }

  // What is left goes to the volume whose data it lies in.
  for (PartInfo& part : partitions) {
    if (options.StopRequested()) return;
    if (part.fs_type != FsType::Fat32 && part.fs_type != FsType::RebuiltFat32) continue;
    // With byTime, leftover runs are limited to each volume's data_end_lba.
    AdoptRuns(part, handle, runs, hits, true, part.data_end_lba, options);
  }
}

}  // namespace salvor
