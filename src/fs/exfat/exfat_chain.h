// exFAT cluster lists: the clusters of a directory, the extents of a file, and the list
// of directory data already parsed.
#pragma once

#include <cstdint>
#include <vector>

#include "device/part_info.h"
#include "fs/exfat/exfat_types.h"
#include "fs/ntfs/ntfs_types.h"
#include "results/file_node.h"

namespace salvor {

// The clusters of a directory of `length` bytes (cut to the format's 256 MiB limit) from
// `firstCluster`. Contiguous directories ("no FAT chain") list ceil(length / cluster)
// consecutive clusters; the others follow the allocation table until the length is held,
// the chain ends, a cluster repeats or cluster_count clusters are listed. Without a table
// only the first cluster is listed.
std::vector<uint32_t> ExfatDirClusters(const PartInfo& part, const ExfatGeometry& geometry,
                                       uint32_t firstCluster, uint64_t length, bool contiguous);

// The data extents of an exFAT node: contiguous data as ceil(size / cluster) consecutive
// clusters; chained data along the allocation table, continued with the following
// cluster where the chain ends before the size is held. A deleted file whose chain was
// cleared continues in the following clusters that the bitmap shows free. False when
// there is nothing to read (no table for chained data, a first cluster outside the
// volume).
bool GetExfatNodeRuns(const PartInfo& part, const FileNode& node, RunList& runs);

}  // namespace salvor
