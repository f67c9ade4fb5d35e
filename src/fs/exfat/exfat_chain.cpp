// Cluster lists along the allocation table, and the visited-directory list.
#include "fs/exfat/exfat_chain.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace salvor {

using namespace exfat;

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFF;

// Table entry c, or nullopt when the table does not hold it.
std::optional<uint32_t> FatEntry(const PartInfo& part, uint64_t c) {
  if (c >= part.fat_table.size() / 4) return std::nullopt;
  return exfat::Le32(part.fat_table, static_cast<size_t>(c) * 4);
}

// Remembers the clusters a walk has listed; a repeat means the chain loops.
class SeenClusters {
 public:
  explicit SeenClusters(uint64_t limit) : bits_(static_cast<size_t>(limit), false) {}
  // False when c was seen before (or lies beyond the limit).
  bool Insert(uint64_t c) {
    if (c >= bits_.size() || bits_[c]) return false;
    bits_[c] = true;
    return true;
  }

 private:
  std::vector<bool> bits_;
};

// The first cluster after c that the allocation bitmap shows free; c + 1 when none is.
uint64_t NextFreeCluster(const PartInfo& part, const ExfatGeometry& g, uint64_t c) {
  for (uint64_t d = c + 1; d <= uint64_t{g.cluster_count} + 1; ++d) {
    const uint64_t byte = (d - 2) / 8;
    if (byte >= part.cluster_bitmap.size()) break;
    if ((part.cluster_bitmap[byte] & (1u << ((d - 2) % 8))) == 0) return d;
  }
  return c + 1;
}

uint64_t ClustersFor(uint64_t bytes, uint64_t clusterBytes) {
  return (bytes + clusterBytes - 1) / clusterBytes;
}

void AppendRun(RunList& runs, uint64_t lba, uint64_t sectors) {
  if (!runs.empty() && runs.back().start_lba + runs.back().sectors == lba) {
    runs.back().sectors += sectors;
    return;
  }
  Run run;
  run.start_lba = lba;
  run.sectors = sectors;
  runs.push_back(run);
}

}  // namespace

std::vector<uint32_t> ExfatDirClusters(const PartInfo& part, const ExfatGeometry& g,
                                       uint32_t firstCluster, uint64_t length, bool contiguous) {
  std::vector<uint32_t> list;
  if (!g.IsValidCluster(firstCluster)) return list;
  length = std::min(length, kMaxDirBytes);
  const uint64_t wanted = std::max<uint64_t>(1, ClustersFor(length, g.ClusterBytes()));
  if (contiguous) {
    const uint64_t last =
        std::min<uint64_t>(firstCluster + wanted - 1, uint64_t{g.cluster_count} + 1);
    for (uint64_t c = firstCluster; c <= last; ++c) list.push_back(static_cast<uint32_t>(c));
    return list;
  }
  if (part.fat_table.empty()) {
    list.push_back(firstCluster);
    return list;
  }
  const uint64_t tableEntries = part.fat_table.size() / 4;
  SeenClusters seen(std::min<uint64_t>(tableEntries, uint64_t{g.cluster_count} + 2));
  uint64_t c = firstCluster;
  while (g.IsValidCluster(c) && list.size() < wanted && list.size() < g.cluster_count) {
    const std::optional<uint32_t> next = FatEntry(part, c);
    if (!next || !seen.Insert(c)) break;
    list.push_back(static_cast<uint32_t>(c));
    if (*next == kEndOfChain || *next < 2) break;
    c = *next;
  }
  return list;
}

bool GetExfatNodeRuns(const PartInfo& part, const FileNode& node, RunList& runs) {
  runs.clear();
  const std::optional<ExfatGeometry> g = ExfatGeometryOf(part.boot_sector);
  if (!g) return false;
  const uint64_t first = node.first_cluster;
  if (node.size == 0) return true;  // nothing to read
  if (!g->IsValidCluster(first)) return false;
  const uint64_t clusterBytes = g->ClusterBytes();
  const uint64_t wanted = ClustersFor(node.size, clusterBytes);
  const uint64_t lastCluster = uint64_t{g->cluster_count} + 1;

  if (!node.flags.Has(NodeFlag::ClusterChain)) {
    // Contiguous data; what would lie past the volume's last cluster is not listed.
    const uint64_t count = std::min(wanted, lastCluster - first + 1);
    AppendRun(runs, ExfatClusterLba(part, *g, first), count * g->spc);
    return true;
  }
  if (part.fat_table.empty()) return false;
  const uint64_t tableEntries = part.fat_table.size() / 4;
  SeenClusters seen(std::min<uint64_t>(tableEntries, lastCluster + 1));
  uint64_t c = first;
  uint64_t listed = 0;
  while (g->IsValidCluster(c) && c < tableEntries && listed < wanted && listed < g->cluster_count) {
    if (!seen.Insert(c)) break;
    AppendRun(runs, ExfatClusterLba(part, *g, c), g->spc);
    ++listed;
    uint64_t next = *FatEntry(part, c);
    if (next == 0 && node.IsDeleted() && !part.cluster_bitmap.empty()) {
      // A deleted file whose chain was cleared: its data goes on in the next cluster that
      // is free, since the allocated ones belong to files still present.
      next = NextFreeCluster(part, *g, c);
    } else if (next == kEndOfChain || next == 0 || part.cluster_bitmap.empty() ||
               (next >= 2 && (next - 2) / 8 >= part.cluster_bitmap.size())) {
      // A chain that ends early goes on in the following cluster.
      next = c + 1;
    }
    if (next < 2) break;
    c = next;
  }
  return !runs.empty();
}

}  // namespace salvor
