// A block is 8 MiB of sectors and the trailer sector behind them. The reader passes blocks to
// the examiner through an eight-slot ring; a map keeps which blocks have been read and
// examined, and a queue the blocks asked for ahead of the sweep.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/tracked_memory.h"
#include "device/part_info.h"
#include "scan/progress.h"

namespace salvor {

inline constexpr uint64_t kBlockDataBytes = 0x800000;
inline constexpr uint64_t kScanBlockBytes = 0x800200;  // data, then the trailer sector
inline constexpr uint32_t kRingSlots = 8;
inline constexpr uint64_t kRingBytes = 0x4001000;
// Devices of this many sectors and more are never cloned.
inline constexpr uint64_t kCloneDeviceSectorLimit = 0x2000040000000;

inline uint64_t AlignDownToBlock(uint64_t lba) {
  return lba & ~(kBlockSectors - 1);
}

// The trailer behind a block's 16384 sectors: first sector (low, high), whether it holds
// anything read (a block with a few bad sectors still does), and how many sectors of it
// could not be read and are zeros.
uint64_t BlockLba(const uint8_t* scan_block);
bool BlockReadOk(const uint8_t* scan_block);
uint32_t BlockFailedSectors(const uint8_t* scan_block);
void SetBlockTrailer(uint8_t* scan_block, uint64_t lba, bool ok, uint32_t failed_sectors = 0);

// Eight ScanBlock slots in one tracked allocation, used in order. The reader fills the
// next free slot in place and then commits it; the handler examines the oldest committed
// slot in place and then releases it. A slot is counted from its commit to its release,
// so neither side ever touches the other's slot, and the lock is held only to move the
// counters, never while reading or examining.
class BlockRing {
 public:
  BlockRing();
  // The slot the next block goes into; null when all eight are in use.
  uint8_t* AcquireWrite();
  void CommitWrite();
  // The oldest committed block; null when none is waiting.
  const uint8_t* AcquireRead();
  void ReleaseRead();
  // Copying forms of the two sides: false when the ring is full or empty.
  bool Put(const uint8_t* scan_block);
  bool Take(uint8_t* scan_block);
  uint32_t Count() const;
  // Wait at most `ms` for a block to take or a slot to fill; a commit or release wakes
  // them, so neither thread spins nor oversleeps.
  void WaitForBlock(uint32_t ms);
  void WaitForSpace(uint32_t ms);
  void WakeAll();

 private:
  uint8_t* Slot(uint32_t index) const { return slots_.data() + uint64_t{index} * kScanBlockBytes; }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  TrackedBuffer slots_;
  uint32_t count_ = 0;  // committed and not yet released
  uint32_t read_ = 0;   // the oldest committed slot
};

// One byte per 16384-sector block: 0 not read, 1 taken for reading, 2 examined. Each byte
// has one writer at a time (the reader writes 1, the handler 2).
class BlockMap {
 public:
  static constexpr uint8_t kNotRead = 0;
  static constexpr uint8_t kTaken = 1;
  static constexpr uint8_t kExamined = 2;

  void Reset(uint64_t device_sectors);
  void Free();
  uint64_t Blocks() const { return bytes_.size(); }
  // 0 for a block number beyond the map.
  uint8_t Get(uint64_t block) const;
  void Set(uint64_t block, uint8_t value);
  uint64_t CountOf(uint8_t value) const;
  // Bytes of `from` become `to` (taken-but-unexamined blocks after a stop).
  void Replace(uint8_t from, uint8_t to);

 private:
  TrackedBuffer bytes_;
};

class RequestQueue {
 public:
  void Push(uint64_t lba);
  void PushFront(uint64_t lba);
  std::optional<uint64_t> Pop();
  void Clear();
  size_t Size() const;
  std::vector<uint64_t> Snapshot() const;

 private:
  mutable std::mutex lock_;
  std::deque<uint64_t> lbas_;
};

}  // namespace salvor
