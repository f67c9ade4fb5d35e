/*
 * Keeps two sets of NTFS metadata locations behind one mutex: $MFT runs, which are registered a
 * whole list at a time, and single INDX cluster LBAs. Every member takes lock_ for its whole body,
 * so a reader on another thread sees either none or all of one registered list.
 */
#include "fs/ntfs/known_runs.h"

#include <algorithm>

namespace salvor {

void KnownNtfsRuns::RegisterMftRuns(const RunList& runs) {
  std::lock_guard<std::mutex> guard(lock_);
  // A single run that matches a stored one skips the whole list, so registering the same run list
  // again adds nothing. Sparse runs and runs of zero sectors are never stored.
  for (const Run& run : runs) {
    const bool known = std::any_of(mft_.begin(), mft_.end(), [&](const Run& k) {
      return k.start_lba == run.start_lba && k.sectors == run.sectors;
    });
    if (known) return;
  }
  for (const Run& run : runs) {
    if (IsSparseLba(run.start_lba) || run.sectors == 0) continue;
    mft_.push_back(run);
  }
}

void KnownNtfsRuns::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  mft_.clear();
  indx_set_.clear();
}

std::optional<Run> KnownNtfsRuns::FindMftRun(uint64_t lba) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const Run& run : mft_)
    if (run.start_lba <= lba && lba - run.start_lba < run.sectors) return run;
  return std::nullopt;
}

std::vector<Run> KnownNtfsRuns::MftRuns() const {
  std::lock_guard<std::mutex> guard(lock_);
  return mft_;
}

void KnownNtfsRuns::AddIndxCluster(uint64_t lba) {
  std::lock_guard<std::mutex> guard(lock_);
  indx_set_.insert(lba);
}

bool KnownNtfsRuns::IsIndxCluster(uint64_t lba) const {
  std::lock_guard<std::mutex> guard(lock_);
  return indx_set_.count(lba) != 0;
}

}  // namespace salvor
