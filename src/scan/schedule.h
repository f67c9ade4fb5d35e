// The order in which the reader takes the blocks: the blocks asked for first, then the
// sequential sweep; in a quick mode only the blocks the file system says hold something.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "device/part_info.h"
#include "scan/blocks.h"
#include "scan/scan_settings.h"

namespace salvor {

// What a file-system parser knows of a volume's allocation for the quick scan: which blocks
// hold something worth reading, and the cluster geometry for the cluster-aligned test.
struct AllocationInfo {
  uint32_t sectors_per_cluster = 0;  // 0: unknown, every hit passes the alignment test
  uint64_t data_start_lba = 0;       // absolute first sector of the data area
  std::function<bool(uint64_t block_lba)> accept_block;
};
// Loads a volume's allocation information; nothing when it cannot be loaded. One per
// fs_type, installed by the file system that can answer it.
using AllocationInfoLoader = std::function<std::optional<AllocationInfo>(const PartInfo& volume)>;
void SetAllocationInfoLoader(FsType fs_type, AllocationInfoLoader loader);
std::optional<AllocationInfo> LoadAllocationInfo(const PartInfo& volume);

struct SweepRange {
  uint64_t first = 0;  // start_lba aligned down
  uint64_t end = 0;    // start_lba + sector_count aligned down; its block is included
};
SweepRange SweepRangeOf(const PartInfo& device);

// Whether the scan is a whole-disk scan of a large disk, which gets a sampling pass.
bool WantsSamplingPass(const PartInfo& device);

// Fills the queue for a scan: in a quick mode with allocation information the blocks the
// file system accepts; otherwise the priority range and the sampling pass.
void BuildSchedule(const PartInfo& device, const ScanSettings& settings, uint32_t mode,
                   const std::optional<AllocationInfo>& allocation, RequestQueue& queue);

// Hands out the next block to read: requested blocks first, then (except in quick
// modes) the sequential sweep; each block at most once.
class BlockScheduler {
 public:
  BlockScheduler(BlockMap& map, RequestQueue& queue, SweepRange range, bool sweep);
  std::optional<uint64_t> NextBlock();
  bool InSamplingPass() const { return in_requests_; }

 private:
  BlockMap& map_;
  RequestQueue& queue_;
  SweepRange range_;
  uint64_t cursor_;
  bool sweep_;
  bool in_requests_ = true;
};

}  // namespace salvor
