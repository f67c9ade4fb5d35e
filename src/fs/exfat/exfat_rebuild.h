// Rebuilding exFAT file trees from the directory runs the scan found (code-231 hits) when
// boot region and allocation table are lost: runs are hung into the known exFAT volumes
// they belong to, placed into new volumes by the geometry vote, or hung into copies of a
// known volume whose own tree no longer reaches them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/exfat/exfat_dir_run.h"
#include "fs/exfat/exfat_geometry_vote.h"
#include "fs/fs_common.h"

namespace salvor {

// Parses one found run (its summary's sectors at its LBA) into `part` under `parent`.
// False when the run has no sectors or was parsed before (the options' exFAT visited set); the LBA
// is entered there whether or not the data passes the directory tests.
bool ReadAndParseExfatRun(DiskHandle& handle, PartInfo& part, const ExfatDirSummary& run,
                          uint32_t parent, const FsParseOptions& options);

// A volume of its own (fs_type 16) whose cluster 2 starts at `heapStart`, made of `runs`.
// Its record starts at the heap, so that sectors past 2^32 are addressed in full; files
// are read as one extent from their first cluster. nullopt when nothing was parsed.
std::optional<PartInfo> BuildExfatVolume(DiskHandle& handle, uint64_t heapStart, uint32_t spc,
                                         std::span<const ExfatDirSummary> runs,
                                         const FsParseOptions& options = {});

// A copy (fs_type 16) of the known exFAT `partition`, holding `runs` under placeholders.
std::optional<PartInfo> BuildExfatPartCopy(DiskHandle& handle, const PartInfo& partition,
                                           std::span<const ExfatDirSummary> runs,
                                           const FsParseOptions& options = {});

// The whole reconstruction at the end of a scan. `runs`: the summaries of the code-231
// hits in hit order; `files`: the files found by signature with a known size. New volumes
// and copies are appended to `partitions`. True when there were runs to work on.
bool GetExfatPartInfo(DiskHandle& handle, std::span<const ExfatDirSummary> runs,
                      std::span<const ExfatFoundFile> files, std::vector<PartInfo>& partitions,
                      const FsParseOptions& options = {});

}  // namespace salvor
