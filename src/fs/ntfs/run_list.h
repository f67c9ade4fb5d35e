// Run lists (mapping pairs) of non-resident attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/part_info.h"
#include "fs/ntfs/ntfs_types.h"

namespace salvor {

// Appends the runs of `bytes` to `runs`; stops at a 0 header byte, at the end of the bytes
// or at a pair that does not fit them. True when at least one run was decoded.
bool DecodeRunList(std::span<const uint8_t> bytes, RunList& runs);

// Fills start_lba and Sectors from the running LCN. A hole reads as zeros (an LBA of
// 2^48 or more) and leaves the running LCN where it was; a run that would land before
// the volume or beyond 2^48 also reads as zeros.
void RunsToLba(RunList& runs, const PartInfo& part);

// DecodeRunList then RunsToLba; false when no run results.
bool DecodeRunsToLba(std::span<const uint8_t> bytes, const PartInfo& part, RunList& runs);

// The mapping pairs of one run at cluster (lba - base) / spc over ceil(size / (spc * 512))
// clusters: length and cluster each in their fewest bytes (the cluster signed, cluster 0
// as one byte), padded with zeros to 8 bytes, or 16 when the pair needs more than 7.
// nullopt when lba is below base or off a cluster boundary, size is 0 or the pair needs
// more than 15 bytes.
std::optional<std::vector<uint8_t>> SingleRunPairs(uint32_t spc, uint64_t base, uint64_t lba,
                                                   uint64_t size);

}  // namespace salvor
