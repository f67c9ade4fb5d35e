// What every file-system parser receives from the scan: its stop request, its counters
// and its status line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace salvor {

struct FileNode;

// True once the scan has been asked to stop.
using StopRequest = std::function<bool()>;

// Nodes a parse stored, by kind; the scan publishes them with its progress.
struct FsParseStats {
  std::atomic<uint64_t> Files{0};
  std::atomic<uint64_t> DeletedFiles{0};
  std::atomic<uint64_t> Dirs{0};
  std::atomic<uint64_t> DeletedDirs{0};
};

struct FsParseOptions {
  StopRequest Stop;               // empty: never stops
  FsParseStats* Stats = nullptr;  // may be null
  bool ShowStatus = true;         // post the rebuilding texts to the status mailbox

  bool StopRequested() const { return Stop && Stop(); }
  // Adds a stored node to the counter of its kind.
  void Count(const FileNode& node) const;
};

}  // namespace salvor
