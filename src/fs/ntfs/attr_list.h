// $ATTRIBUTE_LIST: finding the records that hold the pieces of a file's unnamed $DATA
// and joining their runs into one list of extents.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/ntfs/ntfs_types.h"
#include "results/file_node.h"

namespace salvor {

struct AttrListEntry {
  uint32_t type = 0;
  uint8_t name_length = 0;
  uint64_t start_vcn = 0;
  uint64_t record = 0;  // low 48 bits of the file reference
};

// The entries in list order. Each entry is as long as its own length field says (named
// attributes make longer entries); the walk ends at a length that is too short or runs
// past the list.
std::vector<AttrListEntry> ParseAttrList(std::span<const uint8_t> list);

// One piece of the unnamed $DATA: its mapping pairs and, for the piece at VCN 0, the
// real size.
struct DataSegment {
  std::vector<uint8_t> pairs;
  std::optional<uint64_t> size;
};
// Looks up the piece the list places in `record` at `startVcn`; nullopt when that record
// is missing or not an extension of this file.
using SegmentSource = std::function<std::optional<DataSegment>(uint64_t record, uint64_t startVcn)>;

// Joins the pieces of the unnamed $DATA that `list` names, in list order, into runs on
// the device; `size` gets the real size. False when the list names no piece or a piece
// cannot be had (a partial list would read wrong data).
bool JoinDataSegments(std::span<const uint8_t> list, const PartInfo& part,
                      const SegmentSource& source, RunList& runs, uint64_t& size);

// The node's data as 16-byte extents {start_lba, Sectors} with the Extents flag.
void SetNodeExtents(FileNode& node, const RunList& runs);
// Back from 16-byte extents to runs (Clusters from the sector count).
RunList ExtentsToRuns(const FileNode& node, const PartInfo& part);

// After the MFT walk, with the volume's $MFT runs: every file whose unnamed $DATA spills
// into extension records gets its pieces joined in VCN order from the records themselves
// (those its list names and those that name it as their base), and its name from an
// extension record when the base holds none. A file whose pieces do not join up to its
// allocated size is left to ResolveAttrLists; one that has no name then is removed.
void JoinSpilledFiles(DiskHandle& handle, PartInfo& part, const RunList& mft);

// After the MFT walk: resolves resident lists from the extension records in the table,
// gives bases with a non-resident list the size of their first extension, and removes
// every extension record from the table.
void ResolveAttrLists(PartInfo& part);

// On demand, for a node whose list is non-resident: reads the list and the records it
// names through the partition's $MFT extents and leaves the joined extents in the node.
bool ResolveNonResidentAttrList(DiskHandle& handle, const PartInfo& part, FileNode& node);

}  // namespace salvor
