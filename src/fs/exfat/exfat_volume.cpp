// The exFAT volume parse: tables, then the directory tree from the root.
#include "fs/exfat/exfat_volume.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "base/texts.h"
#include "base/tracked_memory.h"
#include "fs/exfat/exfat_boot.h"
#include "fs/exfat/exfat_chain.h"
#include "fs/exfat/exfat_entries.h"
#include "fs/exfat/exfat_layout.h"
#include "fs/exfat/exfat_types.h"
#include "fs/parse_fs.h"
#include "results/node_table.h"
#include "results/recycle_bin.h"

namespace salvor {

using namespace exfat;

namespace {

constexpr uint16_t kTrackSite = 330;

// A subdirectory waiting to be read.
struct PendingDir {
  uint32_t first_cluster = 0;
  uint64_t length = 0;
  bool contiguous = false;
  uint32_t parent = 0;
};

// Builds a FileNode from one entry set. start_lba is 0 when the first cluster is outside 2 to
// count + 1, for example cluster 0. ClusterChain is set unless the stream flags are exactly 3, so
// flags 1 mark a chained file.
FileNode NodeOfSet(const PartInfo& part, const ExfatGeometry& g, const ExfatEntrySet& set,
                   uint32_t parent) {
  FileNode node;
  node.parent = parent;
  node.first_cluster = set.first_cluster;
  node.start_lba =
      g.IsValidCluster(set.first_cluster) ? ExfatClusterLba(part, g, set.first_cluster) : 0;
  node.size = set.size;
  node.created = set.created;
  node.modified = set.modified;
  node.name = set.name;
  node.SetKind(set.directory ? (set.deleted ? NodeKind::DeletedDir : NodeKind::Dir)
                             : (set.deleted ? NodeKind::DeletedFile : NodeKind::File));
  if (set.stream_flags != kContiguousFlags)
    node.flags.Set(NodeFlag::ClusterChain);
  else
    node.flags.Clear(NodeFlag::ClusterChain);
  return node;
}

// Adds the sets of one directory's data; the subdirectories they name are appended to
// `found` in the order met.
void AddEntrySets(PartInfo& part, const ExfatGeometry& g, const FsParseOptions& options,
                  std::span<const uint8_t> data, uint32_t parent, bool link,
                  std::vector<PendingDir>& found) {
  WalkExfatEntrySets(data, ExfatWalkMode::kDirectory, [&](const ExfatEntrySet& set) {
    if (set.name.empty()) return true;  // nothing to show or recover it under
    FileNode node = NodeOfSet(part, g, set, parent);
    // The node is counted before AddNode, even if AddNode then declines it.
    options.Count(node);
    const uint32_t number = AddNode(part, std::move(node), link);
    // Only directories the table accepted (nonzero number) with a nonzero length are queued. A
    // directory is contiguous only when its stream flags equal kContiguousFlags.
    if (number != 0 && set.directory && set.size != 0)
      found.push_back({set.first_cluster, set.size, set.stream_flags == kContiguousFlags, number});
    return true;
  });
}

// Reads the clusters of one directory; empty when there is nothing (new) to parse.
TrackedBuffer ReadDirData(DiskHandle& handle, PartInfo& part, const ExfatGeometry& g,
                          const FsParseOptions& options, const PendingDir& dir) {
  if (options.StopRequested() || !g.IsValidCluster(dir.first_cluster)) return {};
  const uint64_t first = ExfatClusterLba(part, g, dir.first_cluster);
  // The visited key is a directory's first sector. The rebuild keys found runs the same way, so a
  // directory both found by the scan and reached from a tree is parsed once.
  if (options.context->exfat_visited.Contains(first)) return {};
  const std::vector<uint32_t> clusters =
      ExfatDirClusters(part, g, dir.first_cluster, dir.length, dir.contiguous);
  if (clusters.empty()) return {};
  // Marked only once there are clusters to read, so an empty cluster list leaves the key free.
  options.context->exfat_visited.Insert(first);
  // Size is clusters * spc * 512: 3 clusters of 8 sectors give 12288 bytes.
  TrackedBuffer buffer(clusters.size() * g.ClusterBytes(), kTrackSite);
  for (size_t i = 0; i < clusters.size(); ++i) {
    // A stop mid-read drops the partial buffer, while the first sector stays marked.
    if (options.StopRequested()) return {};
    // A failed read leaves zeros, which end the walk at that cluster.
    ReadSectorsOrZero(handle, ExfatClusterLba(part, g, clusters[i]), g.spc,
                      buffer.data() + i * g.ClusterBytes());
  }
  return buffer;
}

// Reads the pending directories and everything below them. Subdirectories are read
// one at a time from an explicit stack, first met first, so that neither deep trees nor
// many large directories pile up buffers or stack frames.
void ReadPendingDirs(DiskHandle& handle, PartInfo& part, const ExfatGeometry& g,
                     const FsParseOptions& options, std::vector<PendingDir> stack, bool link) {
  // Reversed so the first given directory sits at the back and is popped first.
  std::reverse(stack.begin(), stack.end());
  while (!stack.empty()) {
    if (options.StopRequested()) return;
    const PendingDir dir = stack.back();
    stack.pop_back();
    TrackedBuffer data = ReadDirData(handle, part, g, options, dir);
    if (data.empty()) continue;
    std::vector<PendingDir> found;
    AddEntrySets(part, g, options, data.span(), dir.parent, link, found);
    // Children are pushed in reverse so the first is popped next. For A then B, the order is A,
    // A's subtree, then B.
    stack.insert(stack.end(), found.rbegin(), found.rend());
  }
}

// Data under 512 bytes fails. Otherwise the first sector must either hold a label, bitmap and
// upcase entry followed by valid entries from slot 3, or valid entries from slot 0.
bool PassesRunTests(std::span<const uint8_t> data) {
  if (data.size() < 512) return false;
  const std::span<const uint8_t> first = data.first(512);
  return (IsExfatLabelEntry(first.first(kEntrySize)) && TypeAt(first, 1) == kBitmap &&
          TypeAt(first, 2) == kUpcase && IsExfatDirEntries(3, first)) ||
         IsExfatDirEntries(0, first);
}

}  // namespace

void LoadExfatTables(DiskHandle& handle, PartInfo& part) {
  part.fat_table.clear();
  // Both are cleared first, so a failed or skipped load leaves them empty rather than stale.
  part.cluster_bitmap.clear();
  const std::optional<ExfatGeometry> g = ExfatGeometryOf(part.boot_sector);
  if (!g) return;
  // The table is loaded only for a nonzero length up to kMaxFatSectors. Read failures leave zeros.
  if (g->fat_length != 0 && g->fat_length <= kMaxFatSectors) {
    const uint64_t lba = part.start_lba + g->fat_offset;
    part.fat_table.assign(uint64_t{g->fat_length} * 512, 0);
    ReadSectorsOrZero(handle, lba, g->fat_length, part.fat_table.data());  // zeros on failure
  }
  if (!g->IsValidCluster(g->root_cluster)) return;
  std::array<uint8_t, 512> sector{};
  // Only the first sector of the root cluster is searched. The first bitmap entry among its 16
  // slots is used.
  ReadSectorsOrZero(handle, ExfatClusterLba(part, *g, g->root_cluster), 1, sector.data());
  for (size_t slot = 0; slot < kEntriesPerSector; ++slot) {
    if (TypeAt(sector, slot) != kBitmap) continue;
    const size_t off = slot * kEntrySize;
    const uint32_t cluster = exfat::Le32(sector, off + exfat_bitmap_entry::kFirstCluster);
    const uint32_t length = exfat::Le32(sector, off + exfat_bitmap_entry::kDataLength);
    // Rounds up to whole sectors: a length of 1000 bytes needs 2 sectors.
    const uint64_t sectors = (uint64_t{length} + 511) / 512;
    // A bitmap entry out of bounds ends the search with no bitmap loaded.
    if (sectors == 0 || sectors * 512 > kMaxBitmapBytes || !g->IsValidCluster(cluster)) return;
    part.cluster_bitmap.assign(sectors * 512, 0);
    ReadSectorsOrZero(handle, ExfatClusterLba(part, *g, cluster), static_cast<uint32_t>(sectors),
                      part.cluster_bitmap.data());
    // Cut back from whole sectors to the exact byte length.
    part.cluster_bitmap.resize(length);
    return;
  }
}

void ParseExfatDir(DiskHandle& handle, PartInfo& part, const FsParseOptions& options,
                   uint32_t firstCluster, uint64_t length, bool contiguous, uint32_t parent,
                   bool link) {
  const std::optional<ExfatGeometry> g = ExfatGeometryOf(part.boot_sector);
  if (!g) return;
  ReadPendingDirs(handle, part, *g, options, {{firstCluster, length, contiguous, parent}}, link);
}

void ParseExfatEntries(DiskHandle& handle, PartInfo& part, const FsParseOptions& options,
                       std::span<const uint8_t> data, uint32_t parent, bool link) {
  const std::optional<ExfatGeometry> g = ExfatGeometryOf(part.boot_sector);
  if (!g) return;
  // Directory data found by the scan (link) must pass the run tests. Data read from a tree does
  // not.
  if (link && !PassesRunTests(data)) return;
  std::vector<PendingDir> found;
  AddEntrySets(part, *g, options, data, parent, link, found);
  ReadPendingDirs(handle, part, *g, options, std::move(found), link);
}

void SummarizeExfatVolume(PartInfo& part) {
  NodeTable& table = TableOf(part);
  uint32_t earliest = 0;
  uint32_t latest = 0;
  // Numbers below 6 are skipped, and only live files count.
  for (uint32_t n = 6; n < table.nextNumber(); ++n) {
    const FileNode* node = table.LookupNode(n);
    if (!node || node->Kind() != NodeKind::File) continue;
    // Zero creation times are ignored for the minimum, so an unset time can't pull it to 0.
    if (node->created != 0 && (earliest == 0 || node->created < earliest)) earliest = node->created;
    // The maximum takes the later of each file's created and modified times.
    latest = std::max({latest, node->created, node->modified});
  }
  part.live_time_min = earliest;
  part.live_time_max = latest;
  // The data extent is the whole partition.
  part.data_start_lba = part.start_lba;
  part.data_end_lba = part.start_lba + part.sector_count;
}

bool ParseExfatVolume(DiskHandle& handle, PartInfo& part, const FsParseOptions& options) {
  const std::optional<ExfatGeometry> g = ExfatGeometryOf(part.boot_sector);
  if (!g) return false;
  CreateRootAndLost(part);
  part.fat_table.clear();
  // Cleared even on a stopped parse, which then keeps no tables.
  part.cluster_bitmap.clear();
  if (!options.StopRequested()) {
    LoadExfatTables(handle, part);
    // The root has no stream entry: it is read along its chain to the end.
    ParseExfatDir(handle, part, options, g->root_cluster, kMaxDirBytes, false, NodeTable::kRoot,
                  false);
    SummarizeExfatVolume(part);
  }
  // Runs even after a stop, so whatever was found is still linked.
  LinkTree(part, true);
  MergeRecycleDirs(part);  // ends with MergeTwinDirs
  return true;
}

bool ParseExfatPart(PartInfo& part, const FsParseOptions& options) {
  if (SettingValue(u"ParseFileSys") != u"1") return false;
  DiskHandle handle;
  // The handle is opened for this call only and closed before returning.
  if (!OpenFromPartInfo(handle, part)) return false;
  const bool ok = ParseExfatVolume(handle, part, options);
  Close(handle);
  return ok;
}

void RegisterExfatParser() {
  // call_once runs the registration a single time, even with concurrent callers.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterFsParser(
        FsType::Exfat,
        [](PartInfo& part, DiskHandle& handle, const FsParseOptions& options) {
          return ParseExfatVolume(handle, part, options);
        },
        [](PartInfo& part, FileNode& node, RunList& runs) {
          return GetExfatNodeRuns(part, node, runs);
        });
    RegisterExfatRegionBuilder();
  });
}

}  // namespace salvor
