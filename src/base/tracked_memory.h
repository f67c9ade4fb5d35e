// The tracked allocator for the engine's large buffers. Every block carries a "CK" header
// (magic 0x4B43, call-site number, user size) and a 'K' trailer, is zero-filled and is
// counted; misuse is reported once per call site, heavy use is reported, and a failed
// allocation asks the user whether to retry or ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/platform.h"

namespace salvor {

inline constexpr uint16_t kTrackedMagic = 0x4B43;  // "CK"
inline constexpr uint8_t kTrackedTrailer = 'K';
inline constexpr uint64_t kTrackedHeaderSize = 8;
inline constexpr uint64_t kTrackedOverhead = kTrackedHeaderSize + 1;
// The site reported when a freed pointer has no valid header.
inline constexpr uint16_t kUnknownSite = 999;

// Returns n zero-filled bytes; never null. n = 0 ends the process. When memory runs out
// the user is asked (through the Host) whether to retry; otherwise the process ends with
// exit code 1. `site` names the caller in reports.
void* TrackedAlloc(uint64_t n, uint16_t site);

// Null is accepted. A pointer without a valid header is reported (once) and not freed; a
// block whose trailer was overwritten is reported (once per site) and freed, but its size
// stays counted.
void TrackedFree(void* p);

// Copies `len` bytes to `offset` in the tracked block `dst`. Not a tracked block: reported,
// nothing copied. Past the block's end: reported, and cut at the end.
void TrackedCopy(void* dst, const void* src, uint64_t len, uint16_t site);
void TrackedCopyAt(void* dst, uint64_t offset, const void* src, uint64_t len, uint16_t site);

// The partition summary in the large-use report ("RealPartNum: %u  " then "[%u,%u] " per
// partition). Installed by the code that owns the partition list; an empty function
// restores the default "RealPartNum: 0  ". Called without the memory lock held.
using PartitionSummaryProvider = std::function<std::string()>;
void SetPartitionSummaryProvider(PartitionSummaryProvider provider);

struct TrackedMemoryCounters {
  uint64_t bytes_in_use = 0;          // each block counts n + 9
  uint64_t highest_reported_gib = 0;  // of the large-use report
  bool alloc_failed = false;
};
TrackedMemoryCounters GetTrackedMemoryCounters();

// Whether a failed allocation is blamed on other programs (and so worth a retry): more
// than 7 GiB of memory, less than half of it available, and a modest request from a
// process that holds little itself. No memory status means no.
bool OtherProgramsHoldMemory(const std::optional<platform::MemoryStatus>& status,
                             uint64_t bytes_in_use, uint64_t block_bytes);

// Sole owner of one tracked block; the rest of the engine never calls TrackedFree itself.
// A size of 0 gives an empty buffer rather than the fatal stop of TrackedAlloc(0).
class TrackedBuffer {
 public:
  TrackedBuffer() = default;
  TrackedBuffer(uint64_t size, uint16_t site)
      : data_(size ? static_cast<uint8_t*>(TrackedAlloc(size, site)) : nullptr), size_(size) {}
  TrackedBuffer(TrackedBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  TrackedBuffer& operator=(TrackedBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  TrackedBuffer(const TrackedBuffer&) = delete;
  TrackedBuffer& operator=(const TrackedBuffer&) = delete;
  ~TrackedBuffer() { reset(); }

  uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() const { return {data_, static_cast<size_t>(size_)}; }

  // TrackedCopyAt into this buffer: clipped and reported when it does not fit.
  void CopyIn(uint64_t offset, const void* src, uint64_t len, uint16_t site) {
    if (data_) TrackedCopyAt(data_, offset, src, len, site);
  }

  void reset() {
    TrackedFree(data_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// A tracked block of `count` zero-initialised records (plain types only, for which
// all-zero bytes are a valid value).
template <typename T>
class TrackedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(alignof(T) <= kTrackedHeaderSize, "tracked blocks are 8-byte aligned");

 public:
  TrackedArray() = default;
  TrackedArray(size_t count, uint16_t site) : buffer_(ByteCount(count), site) {}

  T* data() const { return reinterpret_cast<T*>(buffer_.data()); }
  size_t size() const { return static_cast<size_t>(buffer_.size() / sizeof(T)); }
  bool empty() const { return buffer_.empty(); }
  std::span<T> span() const { return {data(), size()}; }
  T& operator[](size_t i) const { return data()[i]; }
  void reset() { buffer_.reset(); }

 private:
  // A count whose byte size overflows asks for the impossible, which TrackedAlloc refuses.
  static uint64_t ByteCount(size_t count) {
    return count > UINT64_MAX / sizeof(T) ? UINT64_MAX : uint64_t{count} * sizeof(T);
  }

  TrackedBuffer buffer_;
};

// Seams for tests: simulated allocation failure, memory status and counters.
namespace tracked_memory_testing {

// Must return `bytes` zero-filled bytes that std::free releases, or null to fail; an
// empty function restores the real allocator.
using RawAllocator = std::function<void*(size_t bytes)>;
void SetRawAllocator(RawAllocator allocator);

using MemoryStatusQuery = std::function<std::optional<platform::MemoryStatus>()>;
void SetMemoryStatusQuery(MemoryStatusQuery query);  // empty restores the platform's

void SetCounters(const TrackedMemoryCounters& counters);
void ForgetMisuseReports();

}  // namespace tracked_memory_testing

}  // namespace salvor
