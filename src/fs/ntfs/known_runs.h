// The NTFS metadata extents a scan knows of: every $MFT and $MFTMirr run found, and the
// clusters of short directory-index runs. The scan uses them to skip loose FILE and INDX
// hits, and signature hits, that lie inside metadata it already parsed. One list per parse
// context, guarded so that a listing thread may read it while the scan thread adds to it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "fs/ntfs/ntfs_types.h"

namespace salvor {

class KnownNtfsRuns {
 public:
  // Adds every run unless one of them is already registered (same start_lba and Sectors).
  void RegisterMftRuns(const RunList& runs);
  // Empties both lists.
  void Clear();
  // The first registered run that holds `lba`.
  std::optional<Run> FindMftRun(uint64_t lba) const;
  std::vector<Run> MftRuns() const;

  void AddIndxCluster(uint64_t lba);
  bool IsIndxCluster(uint64_t lba) const;

 private:
  mutable std::mutex lock_;
  std::vector<Run> mft_;
  std::unordered_set<uint64_t> indx_set_;
};

}  // namespace salvor
