// Reading a found NTFS file's data: resident values, run lists, joined extents and
// LZNT1-compressed streams, and the extents handed to the recovery writer.
#pragma once

#include <cstdint>
#include <span>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"
#include "fs/ntfs/ntfs_types.h"
#include "results/file_node.h"

namespace salvor {

// The node's runs on the device: its joined extents, or its decoded mapping pairs. False
// for resident nodes and when nothing decodes.
bool NodeDataRuns(const FileNode& node, const PartInfo& part, RunList& runs);

// Copies the first `length` bytes of the node's data (at most its size) into `buffer`;
// `copied` gets the count. Resident data, plain runs, holes and compressed streams are
// all read as the file's bytes. A stop request or a failed read ends the copy early;
// the result is true once the data's location was known.
bool ReadNodeData(DiskHandle& handle, const FileNode& node, const PartInfo& part,
                  const StopRequest& stop, uint64_t length, uint8_t* buffer,
                  uint64_t* copied = nullptr);
// The same through a handle opened on the partition's device.
bool ReadNodeData(const FileNode& node, const PartInfo& part, const StopRequest& stop,
                  uint64_t length, uint8_t* buffer, uint64_t* copied = nullptr);

// Copies at most `count` bytes from `offset` of the first $DATA value of the FILE record
// at `recordLba`; 0 when suppressed or when offset is not below the value's length.
uint32_t ReadResidentData(DiskHandle& handle, uint64_t recordLba, uint32_t offset, uint32_t count,
                          uint8_t* buffer, bool suppress);

// Whether the node's extents hold compressed units rather than its bytes.
inline bool IsCompressedNode(const FileNode& node) {
  return node.flags.Has(kNtfsCompressedFlag);
}

// The NTFS branch of GetNodeRuns. Resident: the FILE record's two sectors. Compressed:
// false, so that nothing copies the units as if they were the file (ReadNodeData
// decompresses them). A non-resident attribute list is resolved here first.
bool GetNtfsNodeRuns(PartInfo& part, FileNode& node, RunList& runs);

}  // namespace salvor
