// Extents of FAT files.
#include "fs/fat/fat_runs.h"

#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_table.h"

namespace salvor {

bool GetFatNodeRuns(const PartInfo& part, const FileNode& node, RunList& runs) {
  runs.clear();
  const FatGeometry g = FatGeometryOf(part);
  if (g.spc == 0) return false;
  // A deleted directory becomes one contiguous run of ceil(size / 512) sectors from its first
  // cluster; the table is not consulted.
  if (node.Kind() == NodeKind::DeletedDir) {
    if (!g.IsValidCluster(node.first_cluster)) return false;
    Run run;
    run.start_lba = g.ClusterLba(node.first_cluster);
    run.sectors = (node.size + 511) / 512;
    runs.push_back(run);
    return true;
  }
  const uint64_t cluster_bytes = uint64_t{g.spc} * 512;
  ClusterSet seen;
  uint64_t c = node.first_cluster;
  uint64_t count = 0;
  uint64_t steps = 0;
  // The walk ends on an invalid cluster, once whole clusters cover the size, after cluster_count
  // steps, or on a revisited cluster. E.g. size 10000 with spc 8 takes three 4096-byte clusters.
  while (g.IsValidCluster(c) && count < node.size && steps < g.cluster_count) {
    if (!seen.Insert(c)) break;
    ++steps;
    const uint64_t lba = g.ClusterLba(c);
    if (!runs.empty() && runs.back().start_lba + runs.back().sectors == lba) {
      runs.back().sectors += g.spc;
      runs.back().clusters += 1;
    } else {
      Run run;
      run.start_lba = lba;
      run.sectors = g.spc;
      run.clusters = 1;
      runs.push_back(run);
    }
    count += cluster_bytes;
    uint64_t next = FatEntry(part.fat_table, g.fat16, c);
    // An end-of-chain value is no valid cluster, so it also continues at c + 1; the size bound
    // then ends the walk.
    if (next == 0 || part.fat_table.empty() || !g.IsValidCluster(next)) next = c + 1;
    c = next;
  }
  // An empty file has nothing to read, which is no failure.
  return !runs.empty() || node.size == 0;
}

}  // namespace salvor
