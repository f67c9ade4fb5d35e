#include "base/tracked_memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/diagnostics.h"
#include "base/format.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/texts.h"

namespace salvor {

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
// The header's size field is 32 bits wide; larger requests cannot be recorded.
constexpr uint64_t kLargestBlock = UINT32_MAX;

struct Header {
  uint16_t magic;
  uint16_t site;
  uint32_t size;
};
static_assert(sizeof(Header) == kTrackedHeaderSize);

// The memory-counter lock guards the counters and the table of live blocks. The table lets
// a free or copy check a pointer before touching memory in front of it, so a stray pointer
// is reported instead of read out of bounds.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the allocator's accounts of the
// whole process
std::mutex memory_mutex;
TrackedMemoryCounters counters;
std::unordered_map<const uint8_t*, uint32_t> live_blocks;  // user pointer -> user size

std::mutex misuse_mutex;
std::vector<uint16_t> misuse_sites;

std::mutex hooks_mutex;
PartitionSummaryProvider summary_provider;
tracked_memory_testing::RawAllocator raw_allocator;
tracked_memory_testing::MemoryStatusQuery status_query;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

unsigned long long Ull(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

std::string Bytes8(uint64_t bytes) {
  return Utf16ToUtf8(FormatBytes(bytes));
}

uint8_t* RawAlloc(size_t bytes) {
  tracked_memory_testing::RawAllocator allocator;
  {
    std::lock_guard lock(hooks_mutex);
    allocator = raw_allocator;
  }
  // calloc hands back large blocks as fresh zero pages without touching them.
  return static_cast<uint8_t*>(allocator ? allocator(bytes) : std::calloc(bytes, 1));
}

std::optional<platform::MemoryStatus> QueryStatus() {
  tracked_memory_testing::MemoryStatusQuery query;
  {
    std::lock_guard lock(hooks_mutex);
    query = status_query;
  }
  return query ? query() : platform::QueryMemoryStatus();
}

std::string PartitionSummary() {
  PartitionSummaryProvider provider;
  {
    std::lock_guard lock(hooks_mutex);
    provider = summary_provider;
  }
  return provider ? provider() : std::string("RealPartNum: 0  ");
}

uint64_t BytesInUse() {
  std::lock_guard lock(memory_mutex);
  return counters.bytes_in_use;
}

void ReportMisuse(uint32_t kind, uint16_t site) {
  {
    std::lock_guard lock(misuse_mutex);
    for (uint16_t s : misuse_sites) {
      if (s == site) return;
    }
    misuse_sites.push_back(site);
  }
  const char* format = "Mem xxx: %u  ";
  if (kind == kEventMemBeginErr) format = "Mem begin err: %u  ";
  if (kind == kEventMemEndErr) format = "Mem end err: %u  ";
  if (kind == kEventMemOper) format = "Mem oper: %u  ";
  ReportEvent(kind, FormatA(format, static_cast<unsigned>(site)));
}

// The user size of the live tracked block at `p`, or nullopt when `p` is not one or its
// header no longer matches (overwritten by the caller).
std::optional<uint32_t> CheckedBlockSize(const void* p) {
  const auto* user = static_cast<const uint8_t*>(p);
  std::lock_guard lock(memory_mutex);
  const auto it = live_blocks.find(user);
  if (it == live_blocks.end()) return std::nullopt;
  Header header;
  std::memcpy(&header, user - kTrackedHeaderSize, sizeof(header));
  if (header.magic != kTrackedMagic || header.size != it->second) return std::nullopt;
  return it->second;
}

[[noreturn]] void FatalStop(uint16_t site, uint64_t n,
                            const std::optional<platform::MemoryStatus>& status) {
  uint64_t in_use = 0;
  {
    std::lock_guard lock(memory_mutex);
    counters.alloc_failed = true;
    in_use = counters.bytes_in_use;
  }
  std::string text;
  if (status) {
    text = FormatA("line: %u  AllMem: %llu  Free: %llu  ", static_cast<unsigned>(site),
                   Ull(status->total_mib), Ull(status->available_mib));
  }
  text += "Use: " + Bytes8(in_use) + "  Alloc: " + Bytes8(n) + "  ";
  ReportEvent(kEventMemStats, text);
  ReportEvent(kEventFatalStop, "Exception: Alloc mem failed!");
  std::fflush(nullptr);
  // Other threads may still be running: leave without running static destructors under
  // their feet.
  std::_Exit(1);
}

// Asks the user what to do about a failed allocation of n bytes. Returns when the user
// chose to retry; otherwise ends the process.
void AllocationFailed(uint64_t n, uint16_t site) {
  const uint64_t block = n + kTrackedOverhead;
  std::u16string message = GetText(u"AllocMemFailed") + u": " + FormatBytes(block) + u"  ";
  const std::optional<platform::MemoryStatus> status = QueryStatus();
  const uint64_t in_use = BytesInUse();
  if (OtherProgramsHoldMemory(status, in_use, block)) {
    message += GetText(u"CloseOtherProgram");
    if (CurrentHost().MessageDialog(message, GetText(u"Exit"), GetText(u"Retry"))) return;
  } else {
    // Only a 32-bit process is helped by a 64-bit system.
    if (sizeof(void*) < 8 && in_use > 1000 * kMiB) message += GetText(u"NeedUseOs64");
    CurrentHost().ShowMessage(message);
  }
  FatalStop(site, n, status);
}

void AddAndCheckLargeUse(uint64_t block, uint64_t n, uint16_t site) {
  uint64_t in_use = 0;
  uint64_t gib = 0;
  {
    std::lock_guard lock(memory_mutex);
    counters.bytes_in_use += block;
    in_use = counters.bytes_in_use;
    gib = in_use / kGiB;
    if (gib <= 7 || gib <= counters.highest_reported_gib) return;
    counters.highest_reported_gib = gib;
  }
  // Built and sent outside the lock: the summary provider and the event sink may take
  // locks of their own, or allocate.
  std::string text = FormatA("Mem big: %llu(MB)", Ull(in_use / kMiB));
  if (gib >= 8 && gib <= 10) text += "   " + PartitionSummary();
  text += FormatA("   Line: %u  Size: %s  ", static_cast<unsigned>(site), Bytes8(n).c_str());
  ReportEvent(kEventMemBig, text);
}

}  // namespace

bool OtherProgramsHoldMemory(const std::optional<platform::MemoryStatus>& status,
                             uint64_t bytes_in_use, uint64_t block_bytes) {
  if (!status) return false;
  const uint64_t total = status->total_mib;
  if (total <= 7168 || status->available_mib >= total / 2) return false;
  return (bytes_in_use < 2048 * kMiB && block_bytes < 32 * kMiB) ||
         (bytes_in_use < 1024 * kMiB && block_bytes < 128 * kMiB);
}

void* TrackedAlloc(uint64_t n, uint16_t site) {
  if (n == 0) FatalStop(site, n, QueryStatus());
  const uint64_t block_bytes = n + kTrackedOverhead;
  for (;;) {
    uint8_t* block = n <= kLargestBlock ? RawAlloc(static_cast<size_t>(block_bytes)) : nullptr;
    if (block) {
      uint8_t* user = block + kTrackedHeaderSize;
      bool registered = true;
      {
        std::lock_guard lock(memory_mutex);
        try {
          live_blocks.emplace(user, static_cast<uint32_t>(n));
        } catch (const std::bad_alloc&) {
          registered = false;
        }
      }
      if (registered) {
        const Header header{kTrackedMagic, site, static_cast<uint32_t>(n)};
        std::memcpy(block, &header, sizeof(header));
        user[n] = kTrackedTrailer;
        AddAndCheckLargeUse(block_bytes, n, site);
        return user;
      }
      std::free(block);
    }
    AllocationFailed(n, site);
  }
}

void TrackedFree(void* p) {
  if (!p) return;
  const std::optional<uint32_t> size = CheckedBlockSize(p);
  if (!size) {
    ReportMisuse(kEventMemBeginErr, kUnknownSite);
    return;
  }
  auto* user = static_cast<uint8_t*>(p);
  uint8_t* block = user - kTrackedHeaderSize;
  Header header;
  std::memcpy(&header, block, sizeof(header));
  const bool trailer_intact = user[*size] == kTrackedTrailer;
  const uint64_t block_bytes = uint64_t{*size} + kTrackedOverhead;
  bool underflow = false;
  uint64_t in_use = 0;
  {
    std::lock_guard lock(memory_mutex);
    live_blocks.erase(user);
    if (trailer_intact) {
      if (counters.bytes_in_use < block_bytes) {
        underflow = true;
        in_use = counters.bytes_in_use;
      } else {
        counters.bytes_in_use -= block_bytes;
      }
    }
  }
  if (!trailer_intact) ReportMisuse(kEventMemEndErr, header.site);
  if (underflow) {
    ReportEvent(kEventMemStats,
                FormatA("Mem size: %llu    free size: %llu", Ull(in_use), Ull(block_bytes)));
  }
  // A second free of the same pointer then finds no magic even before the memory is
  // reused.
  header.magic = 0;
  std::memcpy(block, &header, sizeof(header));
  std::free(block);
}

void TrackedCopy(void* dst, const void* src, uint64_t len, uint16_t site) {
  TrackedCopyAt(dst, 0, src, len, site);
}

void TrackedCopyAt(void* dst, uint64_t offset, const void* src, uint64_t len, uint16_t site) {
  const std::optional<uint32_t> size = dst ? CheckedBlockSize(dst) : std::nullopt;
  if (!size) {
    ReportMisuse(kEventMemBeginErr, site);
    return;
  }
  if (offset > *size || len > *size - offset) {
    ReportMisuse(kEventMemOper, site);
    len = offset >= *size ? 0 : *size - offset;
  }
  if (len == 0 || !src) return;
  std::memmove(static_cast<uint8_t*>(dst) + offset, src, static_cast<size_t>(len));
}

void SetPartitionSummaryProvider(PartitionSummaryProvider provider) {
  std::lock_guard lock(hooks_mutex);
  summary_provider = std::move(provider);
}

TrackedMemoryCounters GetTrackedMemoryCounters() {
  std::lock_guard lock(memory_mutex);
  return counters;
}

namespace tracked_memory_testing {

void SetRawAllocator(RawAllocator allocator) {
  std::lock_guard lock(hooks_mutex);
  raw_allocator = std::move(allocator);
}

void SetMemoryStatusQuery(MemoryStatusQuery query) {
  std::lock_guard lock(hooks_mutex);
  status_query = std::move(query);
}

void SetCounters(const TrackedMemoryCounters& values) {
  std::lock_guard lock(memory_mutex);
  counters = values;
}

void ForgetMisuseReports() {
  std::lock_guard lock(misuse_mutex);
  misuse_sites.clear();
}

}  // namespace tracked_memory_testing

}  // namespace salvor
