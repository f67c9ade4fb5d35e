// NTFS volumes rebuilt from the FILE records the sector scan found loose: grouping the
// records of one $MFT, inferring the volume's origin and cluster size, and the summary of
// a volume's live files that the FAT parsers use too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"
#include "fs/ntfs/indx.h"
#include "fs/ntfs/loose_record.h"
#include "results/file_node.h"

namespace salvor {

// live_time_min/Max and data_start_lba/data_end_lba from the live files of the table.
void SummarizeVolume(PartInfo& part);

// A run of FILE-record hits [first, first + count) of one $MFT: the LBA grows by two
// sectors per record number.
struct MftHitGroup {
  size_t first = 0;
  size_t count = 0;
};
// The next group of more than 50 records at or after `start` (which moves behind it);
// nullopt once fewer than 50 hits remain.
std::optional<MftHitGroup> NextMftGroup(std::span<const NtfsScanHit> fileHits, size_t& start);

// Records a group needs before a volume is built, by the partitions already known.
size_t MinimumGroupSize(size_t knownPartitions);

// Sectors per cluster from the slack of the group's live files; 0 without a sample.
uint32_t EstimateClusterSize(std::span<const NtfsScanHit> group);

// Votes for a volume origin; Vote returns the origin once the votes settle.
class OriginVotes {
 public:
  std::optional<uint64_t> Vote(uint64_t origin);

 private:
  std::optional<uint64_t> Leader(uint64_t minimumVotes) const;
  std::vector<std::pair<uint64_t, uint64_t>> candidates_;  // {votes, origin}
  uint64_t cast_ = 0;
};

// The origin from directories of the group whose first index cluster the scan found.
std::optional<VolumeOrigin> OriginFromIndx(DiskHandle& handle, std::span<const NtfsScanHit> group,
                                           std::span<const NtfsScanHit> indxHits);

// One code-224 hit as a node of `part`; false without a named summary.
bool LooseToNode(const NtfsScanHit& hit, const PartInfo& part, FileNode& node);

// A volume (fs_type 12, unbounded) at `origin` holding the group's records. `complete`
// adds the summary and the index-found files; the tree is linked either way.
PartInfo RebuildNtfsVolume(DiskHandle& handle, uint64_t origin, uint32_t spc,
                           std::span<const NtfsScanHit> group, const FsParseOptions& options,
                           bool complete = true);

// End of scan: every large enough group of `hits` (code 224 and 225 mixed, in found order)
// becomes a volume appended to `partitions`. Returns the number built.
uint32_t FindFileByFragFileSys(DiskHandle& handle, std::span<const NtfsScanHit> hits,
                               std::vector<PartInfo>& partitions,
                               const FsParseOptions& options = {});

// During a scan: groups of more than 255 records at LBA 0x600000 or beyond become volumes
// with the default layout, appended to `built`, until more than `limit` are built.
bool RebuildVolumesFromHits(DiskHandle& handle, std::span<const NtfsScanHit> hits,
                            std::vector<PartInfo>& built, uint32_t limit,
                            const FsParseOptions& options = {});

}  // namespace salvor
