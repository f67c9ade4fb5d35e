// Extents of FAT files.
#include "fs/fat/fat_runs.h"

#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_table.h"

namespace salvor {

bool GetFatNodeRuns(const PartInfo& part, const FileNode& node, RunList& runs) {
  runs.clear();
  const FatGeometry g = FatGeometryOf(part);
  if (g.spc == 0) return false;
  if (node.Kind() == NodeKind::DeletedDir) {
    if (!g.IsValidCluster(node.extraLen)) return false;
    Run run;
    run.StartLba = g.ClusterLba(node.extraLen);
    run.Sectors = (node.size + 511) / 512;
    runs.push_back(run);
    return true;
  }
  const uint64_t cluster_bytes = uint64_t{g.spc} * 512;
  ClusterSet seen;
  uint64_t c = node.extraLen;
  uint64_t count = 0;
  uint64_t steps = 0;
  while (g.IsValidCluster(c) && count < node.size && steps < g.clusterCount) {
    if (!seen.Insert(c)) break;
    ++steps;
    const uint64_t lba = g.ClusterLba(c);
    if (!runs.empty() && runs.back().StartLba + runs.back().Sectors == lba) {
      runs.back().Sectors += g.spc;
      runs.back().Clusters += 1;
    } else {
      Run run;
      run.StartLba = lba;
      run.Sectors = g.spc;
      run.Clusters = 1;
      runs.push_back(run);
    }
    count += cluster_bytes;
    uint64_t next = FatEntry(part.FatTable, g.fat16, c);
    if (next == 0 || part.FatTable.empty() || !g.IsValidCluster(next)) next = c + 1;
    c = next;
  }
  // An empty file has nothing to read, which is no failure.
  return !runs.empty() || node.size == 0;
}

}  // namespace salvor
