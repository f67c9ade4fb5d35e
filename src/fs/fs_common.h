// What every file-system parser receives from the scan: its stop request, its counters
// and its status line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "device/status_mailbox.h"
#include "fs/ntfs/indx_file_list.h"
#include "fs/ntfs/known_runs.h"

namespace salvor {

struct FileNode;

// True once the scan has been asked to stop.
using StopRequest = std::function<bool()>;

// Nodes a parse stored, by kind; the scan publishes them with its progress.
struct FsParseStats {
  std::atomic<uint64_t> files{0};
  std::atomic<uint64_t> deleted_files{0};
  std::atomic<uint64_t> dirs{0};
  std::atomic<uint64_t> deleted_dirs{0};
};

// Sector addresses of directory data already read, so that no directory is read twice.
class VisitedSectors {
 public:
  bool Contains(uint64_t lba) const {
    std::lock_guard<std::mutex> guard(lock_);
    return set_.count(lba) != 0;
  }
  // True when `lba` was not in the set yet.
  bool Insert(uint64_t lba) {
    std::lock_guard<std::mutex> guard(lock_);
    return set_.insert(lba).second;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    set_.clear();
  }
  // The set as it is, and the set put back to such a state.
  std::vector<uint64_t> Snapshot() const {
    std::lock_guard<std::mutex> guard(lock_);
    return std::vector<uint64_t>(set_.begin(), set_.end());
  }
  void Restore(const std::vector<uint64_t>& lbas) {
    std::lock_guard<std::mutex> guard(lock_);
    set_.clear();
    set_.insert(lbas.begin(), lbas.end());
  }

 private:
  mutable std::mutex lock_;
  std::unordered_set<uint64_t> set_;
};

// What the parses of one scan share: the directories the FAT and exFAT parsers already
// read, so that the rebuilding after the partition parses does not list them again; the
// NTFS metadata extents already parsed; the files only directory indexes still name. A
// parse outside a scan gets a context of its own.
struct FsParseContext {
  VisitedSectors fat_visited;
  VisitedSectors exfat_visited;
  KnownNtfsRuns ntfs_runs;
  IndxFileList indx_files;
  // While a scan's final parses run: the fill of a sector the scan examined (0 all zero,
  // else the 16-bit words up to the last non-zero one), nothing for the others. The FAT
  // parser checks deleted files against it. Clear() leaves it.
  std::function<std::optional<uint8_t>(uint64_t lba)> fat_fill;
  // The status mailbox of the scan the parses run for; none outside a scan.
  std::shared_ptr<StatusMailbox> status;

  void Clear() {
    fat_visited.Clear();
    exfat_visited.Clear();
    ntfs_runs.Clear();
    indx_files.Clear();
  }
};

struct FsParseOptions {
  StopRequest stop;               // empty: never stops
  FsParseStats* stats = nullptr;  // may be null
  bool show_status = true;        // post the rebuilding texts to the context's mailbox
  // Shared by copies of these options; a fresh one unless the scan hands in its own.
  std::shared_ptr<FsParseContext> context = std::make_shared<FsParseContext>();

  bool StopRequested() const { return stop && stop(); }
  // Adds a stored node to the counter of its kind.
  void Count(const FileNode& node) const;
  // Posts a status text when show_status is on and the context has a mailbox.
  void PostStatus(std::u16string_view caption, std::u16string_view text) const;
};

}  // namespace salvor
