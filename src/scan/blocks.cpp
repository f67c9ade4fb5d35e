/*
 * Reads and writes the trailer behind each scan block and moves blocks between the reader and the
 * examiner. The trailer helpers store the block's first sector, a read flag and a failed-sector
 * count after the data bytes. BlockRing hands blocks over in place: AcquireWrite, fill,
 * CommitWrite on one side; AcquireRead, examine, ReleaseRead on the other. All four steps are
 * guarded by one mutex and a condition variable. BlockMap holds one state byte per block for
 * concurrent use, and RequestQueue is a locked deque of sectors asked for.
 */
#include "scan/blocks.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace salvor {

namespace {

// Call sites of the tracked allocations, for the allocator's reports.
constexpr uint16_t kSiteRing = 401;
constexpr uint16_t kSiteBlockMap = 402;

// memcpy avoids unaligned access; the value is in host byte order.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void Put32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

uint64_t BlockLba(const uint8_t* block) {
  return uint64_t{Get32(block + kBlockDataBytes)} |
         (uint64_t{Get32(block + kBlockDataBytes + 4)} << 32);
}

bool BlockReadOk(const uint8_t* block) {
  return Get32(block + kBlockDataBytes + 8) != 0;
}

uint32_t BlockFailedSectors(const uint8_t* block) {
  return Get32(block + kBlockDataBytes + 12);
}

// The LBA is split into low and high 32-bit words so the trailer layout does not depend on 64-bit
// alignment.
void SetBlockTrailer(uint8_t* block, uint64_t lba, bool ok, uint32_t failed_sectors) {
  Put32(block + kBlockDataBytes, static_cast<uint32_t>(lba));
  Put32(block + kBlockDataBytes + 4, static_cast<uint32_t>(lba >> 32));
  Put32(block + kBlockDataBytes + 8, ok ? 1 : 0);
  Put32(block + kBlockDataBytes + 12, failed_sectors);
}

BlockRing::BlockRing() : slots_(kRingBytes, kSiteRing) {}

// The next free slot follows the committed ones: with read_ 6 and count_ 3 it is slot (6+3)%8 = 1.
uint8_t* BlockRing::AcquireWrite() {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ == kRingSlots) return nullptr;
  // Releases move read_ and count_ together, so this slot stays the next one.
  return Slot((read_ + count_) % kRingSlots);
}

void BlockRing::CommitWrite() {
  std::lock_guard<std::mutex> guard(lock_);
  // A commit with the ring already full changes nothing but still wakes waiters.
  if (count_ < kRingSlots) ++count_;
  changed_.notify_all();
}

const uint8_t* BlockRing::AcquireRead() {
  std::lock_guard<std::mutex> guard(lock_);
  return count_ == 0 ? nullptr : Slot(read_);
}

void BlockRing::ReleaseRead() {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ == 0) return;
  read_ = (read_ + 1) % kRingSlots;
  --count_;
  changed_.notify_all();
}

// Copies the whole scan block, trailer included, so the trailer travels with the data.
bool BlockRing::Put(const uint8_t* block) {
  uint8_t* slot = AcquireWrite();
  if (!slot) return false;
  std::memcpy(slot, block, kScanBlockBytes);
  CommitWrite();
  return true;
}

bool BlockRing::Take(uint8_t* block) {
  const uint8_t* slot = AcquireRead();
  if (!slot) return false;
  std::memcpy(block, slot, kScanBlockBytes);
  ReleaseRead();
  return true;
}

void BlockRing::WaitForBlock(uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate is rechecked on every wake-up, and the wait returns on timeout whether or not a
  // block arrived.
  changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return count_ > 0; });
}

void BlockRing::WaitForSpace(uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return count_ < kRingSlots; });
}

void BlockRing::WakeAll() {
  std::lock_guard<std::mutex> guard(lock_);
  changed_.notify_all();
}

uint32_t BlockRing::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

void BlockMap::Reset(uint64_t device_sectors) {
  bytes_.reset();
  // Rounds up: 16385 sectors need 2 blocks; zero sectors leave the map empty, so every Get answers
  // kNotRead.
  const uint64_t blocks = (device_sectors + kBlockSectors - 1) / kBlockSectors;
  if (blocks) bytes_ = TrackedBuffer(blocks, kSiteBlockMap);
}

void BlockMap::Free() {
  bytes_.reset();
}

uint8_t BlockMap::Get(uint64_t block) const {
  if (block >= bytes_.size()) return kNotRead;
  // atomic_ref makes each byte's load and store atomic without changing the buffer's type; relaxed
  // order gives no ordering with other memory.
  return std::atomic_ref<uint8_t>(bytes_.data()[block]).load(std::memory_order_relaxed);
}

void BlockMap::Set(uint64_t block, uint8_t value) {
  if (block >= bytes_.size()) return;
  std::atomic_ref<uint8_t>(bytes_.data()[block]).store(value, std::memory_order_relaxed);
}

uint64_t BlockMap::CountOf(uint8_t value) const {
  uint64_t n = 0;
  for (uint64_t b = 0; b < bytes_.size(); ++b) n += Get(b) == value;
  return n;
}

// Each byte is read and written on its own, not as one atomic step over the map.
void BlockMap::Replace(uint8_t from, uint8_t to) {
  for (uint64_t b = 0; b < bytes_.size(); ++b)
    if (Get(b) == from) Set(b, to);
}

void RequestQueue::Push(uint64_t lba) {
  std::lock_guard<std::mutex> guard(lock_);
  lbas_.push_back(lba);
}

// Puts the sector at the head, so the next Pop returns it before older requests.
void RequestQueue::PushFront(uint64_t lba) {
  std::lock_guard<std::mutex> guard(lock_);
  lbas_.push_front(lba);
}

std::optional<uint64_t> RequestQueue::Pop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (lbas_.empty()) return std::nullopt;
  const uint64_t lba = lbas_.front();
  lbas_.pop_front();
  return lba;
}

void RequestQueue::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lbas_.clear();
}

size_t RequestQueue::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lbas_.size();
}

// Copied under the lock, so the caller sees one consistent moment of the queue.
std::vector<uint64_t> RequestQueue::Snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {lbas_.begin(), lbas_.end()};
}
}  // namespace salvor
