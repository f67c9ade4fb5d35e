// The known-extent lists, guarded so that a listing thread may read them while the scan
// thread adds to them.
#include "fs/ntfs/known_runs.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace salvor {

namespace {

struct KnownLists {
  std::mutex lock;
  std::vector<Run> mft;
  std::vector<uint64_t> indx;
  std::unordered_set<uint64_t> indx_set;
};

KnownLists& Lists() {
  static KnownLists lists;
  return lists;
}

}  // namespace

void RegisterMftRuns(const RunList& runs) {
  auto& l = Lists();
  std::lock_guard<std::mutex> guard(l.lock);
  for (const Run& run : runs) {
    const bool known = std::any_of(l.mft.begin(), l.mft.end(), [&](const Run& k) {
      return k.StartLba == run.StartLba && k.Sectors == run.Sectors;
    });
    if (known) return;
  }
  for (const Run& run : runs) {
    if (run.StartLba >= kZeroLba || run.Sectors == 0) continue;
    l.mft.push_back(run);
  }
}

void ClearKnownRuns() {
  auto& l = Lists();
  std::lock_guard<std::mutex> guard(l.lock);
  l.mft.clear();
  l.indx.clear();
  l.indx_set.clear();
}

std::optional<Run> FindKnownMftRun(uint64_t lba) {
  auto& l = Lists();
  std::lock_guard<std::mutex> guard(l.lock);
  for (const Run& run : l.mft)
    if (run.StartLba <= lba && lba - run.StartLba < run.Sectors) return run;
  return std::nullopt;
}

std::vector<Run> KnownMftRuns() {
  auto& l = Lists();
  std::lock_guard<std::mutex> guard(l.lock);
  return l.mft;
}

void AddIndxCluster(uint64_t lba) {
  auto& l = Lists();
  std::lock_guard<std::mutex> guard(l.lock);
  if (l.indx_set.insert(lba).second) l.indx.push_back(lba);
}

std::vector<uint64_t> KnownIndxClusters() {
  auto& l = Lists();
  std::lock_guard<std::mutex> guard(l.lock);
  return l.indx;
}

bool IsKnownIndxCluster(uint64_t lba) {
  auto& l = Lists();
  std::lock_guard<std::mutex> guard(l.lock);
  return l.indx_set.count(lba) != 0;
}

}  // namespace salvor
