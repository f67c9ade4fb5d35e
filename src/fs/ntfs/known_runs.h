// Process-wide lists of known NTFS metadata extents: every $MFT and $MFTMirr run found,
// and the clusters of short directory-index runs. The scan uses them to skip loose FILE
// and INDX hits, and signature hits, that lie inside metadata it already parsed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "fs/ntfs/ntfs_types.h"

namespace salvor {

// Adds every run unless one of them is already registered (same StartLba and Sectors).
void RegisterMftRuns(const RunList& runs);
// Empties both lists.
void ClearKnownRuns();
// The first registered run that holds `lba`.
std::optional<Run> FindKnownMftRun(uint64_t lba);
std::vector<Run> KnownMftRuns();

void AddIndxCluster(uint64_t lba);
std::vector<uint64_t> KnownIndxClusters();
bool IsKnownIndxCluster(uint64_t lba);

}  // namespace salvor
