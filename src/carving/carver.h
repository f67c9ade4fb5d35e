// The per-scan carving state: the signature memory, the hits whose size rule waits for data
// the scan has not read yet, and the window of recent blocks those rules read from.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include "base/tracked_memory.h"
#include "carving/carved_hit.h"
#include "carving/signature_matcher.h"
#include "carving/size_rules.h"

namespace salvor {

inline constexpr uint64_t kCarveBlockSectors = 16384;
inline constexpr uint64_t kCarveBlockBytes = kCarveBlockSectors * 512;

// Up to six consecutive scan blocks (48 MiB), the longest stretch a waiting rule can read.
class ReadWindow {
 public:
  static constexpr uint32_t kMaxBlocks = 6;

  void Allocate();
  void Free();
  void Clear() { count_ = 0; }
  bool Empty() const { return count_ == 0; }
  uint32_t BlockCount() const { return count_; }
  uint64_t FirstLba() const { return first_; }
  uint64_t LastLba() const { return first_ + uint64_t{count_} * kCarveBlockSectors - 1; }
  HitData Data() const;
  // Puts a block in: after the last one when it follows it; with six held, a block that
  // follows the sixth drops the first; anything else starts the window afresh, so the
  // window never holds a gap or a block out of place.
  void Add(const uint8_t* block, uint64_t lba);

 private:
  TrackedBuffer bytes_;
  uint64_t first_ = 0;
  uint32_t count_ = 0;
};

// A hit whose size rule has come to an end while it waited: its final code, status, size
// and annotation.
using FinishedHitSink = std::function<void(const CarvedHit& hit)>;

class Carver {
 public:
  // Needed ranges longer than this can never be served by the window.
  static constexpr uint64_t kLongestWait = 0x8000000;

  // Scan start and end: the window is allocated or freed, the waiting hits and the
  // memories of earlier sectors are forgotten.
  void Prepare();
  void Release();

  // One sector of a block: matches it, runs the size rule on the block and records the
  // hit in `hits` (a sized hit whatever its code, and every file-type hit). Answers the
  // recorded code, or kNoTypeCode when nothing was recorded.
  uint8_t HandleSector(const uint8_t* block, uint64_t block_lba, uint32_t index, HitList& hits);
  // After a block's sectors: the waiting hits this block serves run again; each that
  // comes to an end goes to `finished` and leaves the list.
  void CompleteDeferredHits(const uint8_t* block, uint64_t block_lba,
                            const FinishedHitSink& finished);

  size_t PendingCount() const { return pending_.size(); }
  const ReadWindow& Window() const { return window_; }
  // A hit whose rule answered kHitDeferred waits for the sectors it named.
  void Defer(const CarvedHit& hit);

 private:
  SignatureMemory memory_;
  std::list<CarvedHit> pending_;  // by need_first_lba, arrival order among equals
  ReadWindow window_;
};

}  // namespace salvor
