// The data extents of a FAT file, for the recovery writer.
#pragma once

#include "device/part_info.h"
#include "fs/ntfs/ntfs_types.h"
#include "results/file_node.h"

namespace salvor {

// Extents of `node` on a FAT16, FAT32 or rebuilt FAT32 volume. The chain is followed
// through the loaded table; where the table no longer holds it (a deleted file, or no
// table at all) the clusters are taken as contiguous. False when nothing can be read.
bool GetFatNodeRuns(const PartInfo& part, const FileNode& node, RunList& runs);

}  // namespace salvor
