// Run lists (mapping pairs) of non-resident attributes.
#pragma once

#include <cstdint>
#include <span>

#include "device/part_info.h"
#include "fs/ntfs/ntfs_types.h"

namespace salvor {

// Appends the runs of `bytes` to `runs`; stops at a 0 header byte, at the end of the bytes
// or at a pair that does not fit them. True when at least one run was decoded.
bool DecodeRunList(std::span<const uint8_t> bytes, RunList& runs);

// Fills StartLba and Sectors from the running LCN. A hole reads as zeros (an LBA of
// 2^48 or more) and leaves the running LCN where it was; a run that would land before
// the volume or beyond 2^48 also reads as zeros.
void RunsToLba(RunList& runs, const PartInfo& part);

// DecodeRunList then RunsToLba; false when no run results.
bool DecodeRunsToLba(std::span<const uint8_t> bytes, const PartInfo& part, RunList& runs);

}  // namespace salvor
