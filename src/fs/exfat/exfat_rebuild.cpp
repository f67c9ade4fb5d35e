// exFAT trees rebuilt from found directory runs.
#include "fs/exfat/exfat_rebuild.h"

#include <algorithm>
#include <array>
#include <bit>
#include <set>
#include <tuple>
#include <unordered_set>

#include "base/texts.h"
#include "base/tracked_memory.h"
#include "device/boot_sector_layout.h"
#include "fs/exfat/exfat_chain.h"
#include "fs/exfat/exfat_types.h"
#include "fs/exfat/exfat_volume.h"
#include "results/node_table.h"

namespace salvor {

using namespace exfat;

namespace {

constexpr uint16_t kTrackSite = 331;
constexpr uint32_t kMaxRunSectors = static_cast<uint32_t>(kMaxDirBytes / 512);

// Writes v into four bytes at off, lowest byte first: 0x00012345 becomes 45 23 01 00. Nothing
// checks bounds, so off + 4 must stay within the 512 bytes.
void Put32(std::array<uint8_t, 512>& b, size_t off, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A partition followed by its deleted-items twin (same place, listed live then deleted)
// is passed over: the twin takes the runs.
bool HasTwinAfter(std::span<const PartInfo> list, size_t i) {
  // The last entry has no follower, so it never counts as having a twin.
  if (i + 1 >= list.size()) return false;
  const PartInfo& a = list[i];
  const PartInfo& b = list[i + 1];
  // Both entries need node tables. The live-only listing must come directly before a deleted-only
  // one with the same start, size and volume path. Only the live one is skipped.
  return a.nodes && b.nodes && a.nodes->listing_mode == ListingMode::LiveOnly &&
         b.nodes->listing_mode == ListingMode::DeletedOnly && a.start_lba == b.start_lba &&
         a.sector_count == b.sector_count && a.volume_path == b.volume_path;
}

// Where a known exFAT partition's clusters lie; nullopt for one-sector clusters, which
// match any sector, and for unusable boot sectors.
struct PartHeap {
  uint64_t heap_start = 0;
  uint32_t spc = 0;
  uint32_t heap_offset = 0;
  // Log2 of spc. HeapOf never stores 0 here. Together with heap_offset and the partition start it
  // forms the key GetExfatPartInfo uses to copy each layout once.
  uint8_t shift = 0;
};
std::optional<PartHeap> HeapOf(const PartInfo& part) {
  const std::optional<ExfatGeometry> g = ExfatGeometryOf(part.boot_sector);
  // A shift of 0 means one sector per cluster. Every sector would then be a cluster start, and the
  // alignment test in AdoptIntoPartition would reject nothing.
  if (!g || g->spc_shift == 0) return std::nullopt;
  return PartHeap{part.start_lba + g->cluster_heap_offset, g->spc, g->cluster_heap_offset,
                  g->spc_shift};
}

// A run fits when it starts at or past cluster 2 and inside the partition's sector count, and when
// the highest cluster its entries name stays within sector_count / spc. For example, 1000000
// sectors at spc 8 allow clusters up to 125000.
bool InsidePartition(const PartInfo& part, const PartHeap& h, const ExfatDirSummary& run) {
  return run.lba >= h.heap_start && run.lba - part.start_lba < part.sector_count &&
         run.lba >= part.start_lba && uint64_t{run.highest_cluster} <= part.sector_count / h.spc;
}

// Cluster number of an LBA in the heap, where lba >= heap_start. With heap_start 2048 and spc 8,
// lba 2072 gives 24 / 8 + 2 = cluster 5. LBAs inside a cluster round down to it.
uint64_t PartCluster(const PartHeap& h, uint64_t lba) {
  return (lba - h.heap_start) / h.spc + 2;
}

// Step 1 of the reconstruction: runs that belong to a known volume's live tree in place
// and time are hung into it. Returns the runs taken.
std::vector<size_t> AdoptIntoPartition(DiskHandle& handle, PartInfo& part,
                                       std::span<const ExfatDirSummary> runs,
                                       const std::vector<bool>& taken,
                                       const FsParseOptions& options) {
  // Holds indices into runs, not LBAs, so the caller can mark `taken` by position.
  std::vector<size_t> selected;
  const std::optional<PartHeap> h = HeapOf(part);
  if (!h) return selected;
  for (size_t i = 0; i < runs.size(); ++i) {
    const ExfatDirSummary& r = runs[i];
    // Skips runs claimed by an earlier partition, runs outside this one, and runs that don't start
    // a cluster. With heap_start 2048 and spc 8, lba 2072 passes and 2076 fails.
    if (taken[i] || !InsidePartition(part, *h, r) || (r.lba - h->heap_start) % h->spc != 0)
      continue;
    // live_time_min comes from SummarizeExfatVolume. A run whose earliest creation time is before
    // it is not adopted.
    if (r.earliest_created < part.live_time_min) continue;
    // The upper time bound applies only when volume_path is empty. With a path set, runs created
    // after the last live file are still adopted.
    if (part.volume_path.empty() && r.earliest_created > part.live_time_max) continue;
    selected.push_back(i);
  }
  if (selected.empty()) return selected;
  NodeTable& table = TableOf(part);
  // The root and lost nodes are made only when the table has no root yet, so an already parsed
  // tree is kept.
  if (!table.LookupNode(NodeTable::kRoot, true)) CreateRootAndLost(part);
  for (size_t i : selected) {
    // Runs the live tree walk already read are not parsed again, but they are still returned as
    // taken, so no later step rebuilds them.
    if (options.context->exfat_visited.Contains(runs[i].lba)) continue;
    // The placeholder is keyed by the run's cluster and LBA. A 0 result skips the run, but its
    // index stays in `selected`.
    const uint32_t parent = table.MakeRunPlaceholder(PartCluster(*h, runs[i].lba), runs[i].lba);
    if (parent == 0 || options.StopRequested()) continue;
    ReadAndParseExfatRun(handle, part, runs[i], parent, options);
  }
  // Every selected index is returned, whether or not its parse succeeded.
  return selected;
}

// The placeholders, their parse and the tree of a fresh record. `clusterOf` names each
// run's placeholder; shape-1 runs go to the root when `rootStarts` is set.
template <typename ClusterOf>
bool FillFromRuns(DiskHandle& handle, PartInfo& part, std::span<const ExfatDirSummary> runs,
                  bool rootStarts, ClusterOf clusterOf, const FsParseOptions& options) {
  // Each record starts with a fresh root and lost node before any run is hung in.
  CreateRootAndLost(part);
  NodeTable& table = TableOf(part);
  std::vector<FoundDir> found;
  bool parsed = false;
  for (const ExfatDirSummary& run : runs) {
    // A run that an earlier run's tree already read would only leave an empty folder.
    if (options.context->exfat_visited.Contains(run.lba) || run.sectors == 0) continue;
    uint32_t parent = NodeTable::kRoot;
    // With rootStarts, a shape-1 run is parsed straight under the root. Every other run gets a
    // placeholder named by clusterOf(lba).
    if (!(rootStarts && run.shape == 1)) {
      parent = table.MakeRunPlaceholder(clusterOf(run.lba), run.lba);
      if (parent == 0) continue;
    }
    // Stop is checked for each run. After a stop the loop parses nothing more, but the tree below
    // is still linked.
    if (options.StopRequested()) continue;
    // False when the run was read meanwhile, for example as a subdirectory of an earlier run, or
    // when it lies at or past kSparseLba.
    if (!ReadAndParseExfatRun(handle, part, run, parent, options)) continue;
    parsed = true;
    // Only placeholder parents are recorded for adoption. Runs parsed under the root need no
    // hookup.
    if (parent != NodeTable::kRoot) found.push_back({run.lba, parent});
  }
  // Placeholders are adopted first, then twin directories merged, and only then is the tree
  // linked.
  AdoptPlaceholders(part, found);
  MergeTwinDirs(part);
  LinkTree(part, true);
  // Success needs at least one parsed run and a next node number above kRoot + 1. Otherwise the
  // caller frees the table and drops the record.
  return parsed && table.nextNumber() > NodeTable::kRoot + 1;
}

void RemoveByLba(std::vector<ExfatDirSummary>& runs, const std::unordered_set<uint64_t>& lbas) {
  // erase_if keeps the remaining runs in their order, so later scans still see hit order.
  std::erase_if(runs, [&](const ExfatDirSummary& r) { return lbas.count(r.lba) != 0; });
}

// Steps 5 to 8: new volumes placed by the geometry vote.
void RebuildExfatVolumes(DiskHandle& handle, std::vector<ExfatDirSummary>& runs,
                         std::span<const ExfatFoundFile> files, std::vector<PartInfo>& partitions,
                         const FsParseOptions& options) {
  // Each range gives a heap start, spc and an inclusive index span [first, last] into runs. runs
  // must not change until the RemoveByLba at the end.
  const std::vector<ExfatHeapRange> ranges = InferExfatGeometry(runs, files);
  if (ranges.empty()) return;
  const std::vector<uint64_t> saved = options.context->exfat_visited.Snapshot();
  std::unordered_set<uint64_t> used;
  for (const ExfatHeapRange& r : ranges) {
    if (options.StopRequested()) break;
    // Each range starts from the snapshot taken before the loop. LBAs visited while an earlier
    // candidate volume was parsed therefore don't block this one.
    options.context->exfat_visited.Restore(saved);
    // last is inclusive: first 3 and last 7 give 5 runs.
    const auto span = std::span<const ExfatDirSummary>(runs).subspan(r.first, r.last - r.first + 1);
    if (std::optional<PartInfo> built =
            BuildExfatVolume(handle, r.heap_start, r.spc, span, options))
      partitions.push_back(std::move(*built));
    // A span's runs are marked used even when no volume came out of it, so the copy step never
    // sees them.
    for (const ExfatDirSummary& s : span) used.insert(s.lba);
  }
  // The last range's own visits stay in the set. The run LBAs of every range are added on top of
  // them.
  for (uint64_t lba : used) options.context->exfat_visited.Insert(lba);
  RemoveByLba(runs, used);
}

}  // namespace

bool ReadAndParseExfatRun(DiskHandle& handle, PartInfo& part, const ExfatDirSummary& run,
                          uint32_t parent, const FsParseOptions& options) {
  if (run.sectors == 0 || options.context->exfat_visited.Contains(run.lba)) return false;
  // The LBA is marked before the read. A run that fails to read or fails the directory tests is
  // therefore still never read again.
  options.context->exfat_visited.Insert(run.lba);
  // Long runs are cut: a summary of 600000 sectors is read as 524288.
  const uint32_t sectors = std::min(run.sectors, kMaxRunSectors);
  // Rejects a run whose sectors would reach past kSparseLba. The bound is tested by subtraction
  // rather than by adding to the LBA.
  if (IsSparseLba(run.lba) || sectors > kSparseLba - run.lba) return false;
  // The size is computed in 64 bits: 524288 * 512 already exceeds nothing, but the product is kept
  // wide.
  TrackedBuffer data(uint64_t{sectors} * 512, kTrackSite);
  ReadSectorsOrZero(handle, run.lba, sectors, data.data());  // zeros fail the entry tests
  if (options.StopRequested()) return false;
  // link true makes ParseExfatEntries run the directory-sector tests first. The answer is true
  // even when those tests reject the data.
  ParseExfatEntries(handle, part, options, data.span(), parent, true);
  return true;
}

std::optional<PartInfo> BuildExfatVolume(DiskHandle& handle, uint64_t heapStart, uint32_t spc,
                                         std::span<const ExfatDirSummary> runs,
                                         const FsParseOptions& options) {
  // spc must be a nonzero power of two, so 6 or 0 give nullopt.
  if (spc == 0 || !std::has_single_bit(spc) || IsSparseLba(heapStart)) return std::nullopt;
  // spc 8 has bit width 4, giving shift 3.
  const uint8_t shift = static_cast<uint8_t>(std::bit_width(spc) - 1);
  if (shift > 16) return std::nullopt;
  PartInfo part;
  // The record starts at cluster 2 itself: the boot sector's heap offset has 32 bits, which
  // a volume lying past 2 TiB would overflow.
  part.start_lba = heapStart;
  // The real volume end is unknown, so the record reaches from the heap up to kSparseLba.
  part.sector_count = kSparseLba - heapStart;
  part.fs_type = FsType::RebuiltExfat;
  part.fs_name = FsNameOf(FsType::RebuiltExfat);
  part.device_path = handle.device_path;
  part.boot_sector[exfat_boot::kSectorsPerClusterShift] = shift;
  // No table, no bitmap: only the cluster range bounds the clusters the entries may name.
  Put32(part.boot_sector, exfat_boot::kClusterCount,
        static_cast<uint32_t>(std::min<uint64_t>(part.sector_count / spc, 0xFFFFFFF5u)));
  const auto clusterOf = [&](uint64_t lba) {
    // LBAs before the heap give 0, which IsValidCluster rejects. With heapStart 4096 and spc 64,
    // lba 4224 gives 128 / 64 + 2 = 4.
    return lba >= heapStart ? (lba - heapStart) / spc + 2 : 0;
  };
  if (!FillFromRuns(handle, part, runs, true, clusterOf, options)) {
    // A failed fill frees the node table before the record is dropped.
    FreeTable(part);
    return std::nullopt;
  }
  return part;
}

std::optional<PartInfo> BuildExfatPartCopy(DiskHandle& handle, const PartInfo& partition,
                                           std::span<const ExfatDirSummary> runs,
                                           const FsParseOptions& options) {
  // Same heap test as adoption, so volumes with one-sector clusters or unusable boot sectors get
  // no copy.
  const std::optional<PartHeap> h = HeapOf(partition);
  if (!h) return std::nullopt;
  PartInfo part;
  part.start_lba = partition.start_lba;
  part.sector_count = partition.sector_count;
  // The whole boot sector is copied, so geometry, table offsets and cluster count match the
  // source.
  part.boot_sector = partition.boot_sector;
  part.device_path = partition.device_path.empty() ? handle.device_path : partition.device_path;
  part.label = partition.label;
  part.description = partition.description;
  part.fs_type = FsType::RebuiltExfat;
  part.fs_name = FsNameOf(FsType::RebuiltExfat);
  // Called with rootStarts false, so every run, shape 1 included, gets a placeholder.
  const auto clusterOf = [&](uint64_t lba) { return PartCluster(*h, lba); };
  if (!FillFromRuns(handle, part, runs, false, clusterOf, options)) {
    FreeTable(part);
    return std::nullopt;
  }
  return part;
}

bool GetExfatPartInfo(DiskHandle& handle, std::span<const ExfatDirSummary> found,
                      std::span<const ExfatFoundFile> files, std::vector<PartInfo>& partitions,
                      const FsParseOptions& options) {
  // Does nothing unless the ParseFileSys setting is "1", the same gate ParseExfatPart uses.
  if (SettingValue(u"ParseFileSys") != u"1") return false;
  options.PostStatus(GetText(u"GetExfatPartInfo"), GetText(u"PrepairRecoverFile"));
  std::vector<ExfatDirSummary> runs;
  for (const ExfatDirSummary& s : found)
    if (!options.context->exfat_visited.Contains(s.lba)) runs.push_back(s);
  if (runs.empty()) return false;

  // Runs of the known volumes' own trees, by place and time.
  const size_t known = partitions.size();
  {
    // Indexed like runs. Partitions earlier in the list claim shared runs first.
    std::vector<bool> taken(runs.size(), false);
    for (size_t p = 0; p < known; ++p) {
      // Only known exFAT volumes are used; rebuilt records appended later lie past `known`.
      if (partitions[p].fs_type != FsType::Exfat || HasTwinAfter(partitions, p)) continue;
      for (size_t i : AdoptIntoPartition(handle, partitions[p], runs, taken, options))
        taken[i] = true;
    }
    size_t out = 0;
    for (size_t i = 0; i < runs.size(); ++i)
      if (!taken[i]) runs[out++] = runs[i];
    runs.resize(out);
  }

  if (!runs.empty() && !options.StopRequested())
    RebuildExfatVolumes(handle, runs, files, partitions, options);

  // What is left and lies inside a known volume goes into a copy of it.
  std::set<std::tuple<uint64_t, uint32_t, uint8_t>> copied;
  for (size_t p = 0; p < known && !runs.empty(); ++p) {
    if (options.StopRequested()) break;
    if (partitions[p].fs_type != FsType::Exfat || HasTwinAfter(partitions, p)) continue;
    const PartInfo& part = partitions[p];
    const std::optional<PartHeap> h = HeapOf(part);
    // Two entries with the same start, heap offset and shift get only one copy.
    if (!h || !copied.insert({part.start_lba, h->heap_offset, h->shift}).second) continue;
    std::vector<ExfatDirSummary> selected;
    std::unordered_set<uint64_t> lbas;
    for (const ExfatDirSummary& r : runs) {
      // Unlike adoption, neither cluster alignment nor creation time is tested here.
      if (!InsidePartition(part, *h, r) || options.context->exfat_visited.Contains(r.lba)) continue;
      selected.push_back(r);
      lbas.insert(r.lba);
    }
    if (selected.empty()) continue;
    // The runs are removed before the build, so a later partition's copy can't take them again.
    RemoveByLba(runs, lbas);
    // push_back below may reallocate partitions and leave `part` dangling, so the source is copied
    // first.
    const PartInfo source = part;  // the list may grow below
    if (std::optional<PartInfo> copy = BuildExfatPartCopy(handle, source, selected, options))
      partitions.push_back(std::move(*copy));
  }
  return true;
}

}  // namespace salvor
