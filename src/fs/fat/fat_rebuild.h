// Rebuilding FAT32 volumes whose boot sector is lost from the directory sectors and
// allocation tables the scan found, and adopting found directories into known volumes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fat/fat_relocate.h"
#include "fs/fat/fat_scan.h"
#include "fs/fs_common.h"

namespace salvor {

// Consecutive sectors of directory entries found by the scan.
struct FatDirRun {
  uint64_t lba = 0;
  uint32_t sectors = 1;
  FatDirSummary summary;   // of the first sector; time, highest cluster and counts of all
  bool last_full = false;  // the last sector's 16 slots are all used
};

// The runs of the code-229 hits, in found order; runs in `visited` (already read) are
// dropped.
std::vector<FatDirRun> FatDirRuns(std::span<const ScanHitCode> hits, const VisitedSectors& visited);

// A found allocation table: its first LBA and bytes.
struct FatCandidate {
  uint64_t lba = 0;
  std::vector<uint8_t> bytes;
};

// The candidate whose table agrees with the group's directory tree (more than 31 entries
// checked and none contradicting); null when the first candidate near enough disagrees or
// none is near enough.
const FatCandidate* MatchFatTable(DiskHandle& handle, std::span<const FatDirRun> group,
                                  uint32_t spc, std::span<const FatCandidate> candidates);

// A FAT32 volume (fs_type 15) whose clusters start at `dataStart`, with `fat` as its table
// or none; nullopt when it holds nothing.
std::optional<PartInfo> BuildFatVolume(DiskHandle& handle, uint64_t dataStart, uint32_t spc,
                                       const FatCandidate* fat, std::vector<FatDirRun>& runs,
                                       std::span<const ScanHitCode> hits,
                                       const FsParseOptions& options = {});

// Adopts found directories into the known FAT32 volumes and rebuilds volumes from the
// rest; rebuilt volumes are appended to `partitions`.
void RebuildFatVolumes(DiskHandle& handle, std::span<const ScanHitCode> hits,
                       std::vector<PartInfo>& partitions, const FsParseOptions& options = {});

}  // namespace salvor
