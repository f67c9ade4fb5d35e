/*
 * Matches signatures sector by sector and runs each hit's size rule on the current block. A hit
 * whose rule needs sectors not yet read waits in a list ordered by the first sector it needs.
 * After each block, CompleteDeferredHits rejects the hits whose data has passed and adds the block
 * to the read window only when a waiting hit needs it. It then reruns every rule whose whole need
 * lies inside the window. Prepare runs before a scan and Release after it; both forget the waiting
 * hits and the signature memory.
 */
#include "carving/carver.h"

#include <cstring>

namespace salvor {

namespace {
constexpr uint16_t kWindowSite = 5201;
}

// The 48 MiB buffer is allocated only once; later calls just empty the window.
void ReadWindow::Allocate() {
  if (bytes_.empty()) bytes_ = TrackedBuffer(kMaxBlocks * kCarveBlockBytes, kWindowSite);
  count_ = 0;
}

void ReadWindow::Free() {
  // Moving an empty buffer in frees the old block.
  bytes_ = TrackedBuffer();
  count_ = 0;
}

HitData ReadWindow::Data() const {
  return HitData{bytes_.data(), uint64_t{count_} * kCarveBlockBytes, first_};
}

void ReadWindow::Add(const uint8_t* block, uint64_t lba) {
  if (bytes_.empty()) Allocate();
  uint8_t* base = bytes_.data();
  // The window is full and the block follows the sixth, so blocks two to six slide to the front
  // and the new block takes the last place. Example: with first 0, the block at 98304 (0 + 6 *
  // 16384) moves first to 16384.
  if (count_ == kMaxBlocks && lba == first_ + kMaxBlocks * kCarveBlockSectors) {
    std::memmove(base, base + kCarveBlockBytes, (kMaxBlocks - 1) * kCarveBlockBytes);
    std::memcpy(base + (kMaxBlocks - 1) * kCarveBlockBytes, block, kCarveBlockBytes);
    first_ += kCarveBlockSectors;
    return;
  }
  if (count_ != 0 && count_ < kMaxBlocks && lba == first_ + uint64_t{count_} * kCarveBlockSectors) {
    std::memcpy(base + uint64_t{count_} * kCarveBlockBytes, block, kCarveBlockBytes);
    ++count_;
    return;
  }
  // A gap, a repeated block or an empty window starts the window again with this block alone.
  std::memcpy(base, block, kCarveBlockBytes);
  first_ = lba;
  count_ = 1;
}

void Carver::Prepare() {
  window_.Allocate();
  pending_.clear();
  memory_.Reset();
}

void Carver::Release() {
  window_.Free();
  pending_.clear();
  memory_.Reset();
}

uint8_t Carver::HandleSector(const uint8_t* block, uint64_t block_lba, uint32_t index,
                             HitList& hits) {
  const uint64_t lba = block_lba + index;
  // The sector's bytes sit at index * 512 in the block; the size rule then gets the whole block,
  // starting at block_lba.
  const uint8_t code = MatchSignature(block + uint64_t{index} * 512, lba, memory_);
  if (code == kNoTypeCode) return kNoTypeCode;
  CarvedHit hit;
  hit.type_code = code;
  hit.lba = lba;
  const uint32_t status = RunSizeRule(hit, HitData{block, kCarveBlockBytes, block_lba});
  // A deferred file-type hit is handed to Defer here and also recorded below with status
  // kHitDeferred, which AddHitsAsFiles skips; its result arrives later through
  // CompleteDeferredHits.
  if (status == kHitDeferred) Defer(hit);
  if (status != kHitSized && hit.type_code >= kFirstMarkCode) return kNoTypeCode;
  // A rule may have turned the code into something no byte can hold; such a hit is
  // dropped rather than recorded under a wrapped code.
  if (hit.type_code > kNoTypeCode) return kNoTypeCode;
  hits.push_back(HitEntry{static_cast<uint8_t>(hit.type_code), static_cast<uint8_t>(status), lba,
                          hit.size, hit.annotation});
  return static_cast<uint8_t>(hit.type_code);
}

void Carver::Defer(const CarvedHit& hit) {
  // Inverted or overlong needs are dropped without reaching any sink. A new hit goes after every
  // entry whose need_first_lba is the same or smaller, which keeps equal entries in arrival order.
  if (hit.need_last_lba < hit.need_first_lba ||
      hit.need_last_lba - hit.need_first_lba > kLongestWait)
    return;
  auto at = pending_.begin();
  while (at != pending_.end() && at->need_first_lba <= hit.need_first_lba) ++at;
  pending_.insert(at, hit);
}

void Carver::CompleteDeferredHits(const uint8_t* block, uint64_t block_lba,
                                  const FinishedHitSink& finished) {
  const uint64_t block_last = block_lba + kCarveBlockSectors - 1;
  bool relevant = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Example: when a block at 32768 arrives, a hit needing sectors 10000 to 20000 is rejected and
    // passed to finished.
    if (it->need_last_lba < block_lba || it->need_last_lba < it->need_first_lba) {
      // Its data lies behind the scan: it can never be served.
      CarvedHit dropped = std::move(*it);
      it = pending_.erase(it);
      dropped.status = kHitRejected;
      if (finished) finished(dropped);
      continue;
    }
    if (it->need_first_lba <= block_last) relevant = true;
    ++it;
  }
  // When no waiting hit needs this block or anything before it, the block stays out of the window,
  // and the window may later start again after a gap.
  if (!relevant) return;
  window_.Add(block, block_lba);
  const HitData data = window_.Data();
  const uint64_t first = window_.FirstLba();
  const uint64_t last = window_.LastLba();
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Only hits whose whole need lies inside the window run now; the others keep waiting.
    if (it->need_first_lba < first || it->need_last_lba > last) {
      ++it;
      continue;
    }
    const uint32_t status = RunSizeRule(*it, data);
    if (status == kHitDeferred) {
      // The rule wants a later stretch; it waits again, in its new place in the order.
      CarvedHit again = std::move(*it);
      it = pending_.erase(it);
      if (again.need_first_lba < first || again.need_last_lba > last) {
        Defer(again);
      } else {
        // A rule that asks again for data it was just given would never end.
        again.status = kHitRejected;
        if (finished) finished(again);
      }
      continue;
    }
    CarvedHit done = std::move(*it);
    pending_.erase(it);
    if (finished) finished(done);
    // Scanning restarts from the front after each finished hit. Each step either removes an entry
    // or passes one whose need lies outside the window, so the loop ends.
    it = pending_.begin();
  }
}

}  // namespace salvor
