/*
 * Exercises the tracked allocator: block layout and counting, reports for bad frees and
 * out-of-range copies, large-use and shortage reporting, failure handling through the host, and
 * the owning buffer types. As these tests show, a block is an 8-byte header of 'C', 'K', the
 * 16-bit site and the 32-bit size, both low byte first, then the zeroed payload and one 'K'
 * trailer, so n bytes count as n + 9. Reports reach the event sink as a kind number and a text.
 * Counters are process-wide, so tests compare deltas or save and restore them.
 */
#include "base/tracked_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/texts.h"

namespace salvor {
namespace {

namespace hooks = tracked_memory_testing;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

using Event = std::pair<uint32_t, std::string>;

uint64_t InUse() {
  return GetTrackedMemoryCounters().bytes_in_use;
}

// Answers every dialog with a fixed button and remembers what it was shown.
class RecordingHost final : public Host {
 public:
  struct Dialog {
    std::u16string text, first, second;
  };
  // True makes every dialog return the second button, which the retry test labels Retry.
  explicit RecordingHost(bool second_button) : second_button_(second_button) {}

  bool MessageDialog(const std::u16string& text, const std::u16string& first,
                     const std::u16string& second) override {
    dialogs.push_back({text, first, second});
    return second_button_;
  }
  void ShowMessage(const std::u16string& text) override { messages.push_back(text); }

  std::vector<Dialog> dialogs;
  std::vector<std::u16string> messages;

 private:
  bool second_button_;
};

class TrackedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the record of sites already reported, so sites an earlier test used can still be
    // expected here.
    hooks::ForgetMisuseReports();
    SetEventSink([this](uint32_t kind, std::string_view text) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(kind, std::string(text));
    });
  }
  // Empty functions restore the default sink, allocator, status query and summary, so no test
  // leaks its fakes into the next.
  void TearDown() override {
    SetEventSink({});
    hooks::SetRawAllocator({});
    hooks::SetMemoryStatusQuery({});
    SetPartitionSummaryProvider({});
    InstallHost(nullptr);
  }

  std::vector<Event> TakeEvents() {
    std::lock_guard lock(mutex_);
    // Empties the list, so each check sees only events since the previous take.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(TrackedMemory, BlocksAreZeroedFramedAndCountedAsNPlus9) {
  // 8 MiB + 3 sets bits in both the lowest and the third size byte of the header.
  for (const uint64_t n : {uint64_t{1}, uint64_t{100}, 8 * kMiB + 3}) {
    const uint64_t before = InUse();
    auto* p = static_cast<uint8_t*>(TrackedAlloc(n, 0x1234));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(InUse(), before + n + 9) << n;
    const uint8_t header[8] = {'C',
                               'K',
                               0x34,
                               0x12,
                               static_cast<uint8_t>(n),
                               static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 24)};
    EXPECT_EQ(std::memcmp(p - 8, header, 8), 0) << n;
    bool zero = true;
    for (uint64_t i = 0; i < n; ++i) zero = zero && p[i] == 0;
    EXPECT_TRUE(zero) << n;
    EXPECT_EQ(p[n], 'K') << n;
    TrackedFree(p);
    EXPECT_EQ(InUse(), before) << n;
  }
  TrackedFree(nullptr);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(TrackedMemory, PointersWithoutAValidHeaderAreReportedOnceAndNeverFreed) {
  const uint64_t before = InUse();
  auto* p = static_cast<uint8_t*>(TrackedAlloc(32, 10));
  p[-8] ^= 0xFF;  // an underrun into the header
  TrackedFree(p);
  TrackedFree(p);
  EXPECT_EQ(InUse(), before + 41);  // still held and counted
  uint8_t not_tracked[16] = {};
  TrackedFree(not_tracked + 8);  // a stray pointer: nothing in front of it is read
  // All three refusals report under site 999, not the block's stored site 10, and only the first
  // is reported.
  EXPECT_EQ(TakeEvents(), (std::vector<Event>{{16, "Mem begin err: 999  "}}));

  // With the magic byte restored the header is valid again, so this free succeeds and the 41 bytes
  // come off the count.
  p[-8] ^= 0xFF;
  TrackedFree(p);
  EXPECT_EQ(InUse(), before);
  TrackedFree(p);  // a second free is reported (site 999 already was), not repeated
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(TrackedMemory, OverwrittenTrailerIsReportedOncePerSiteAndStaysCounted) {
  const uint64_t before = InUse();
  for (int round = 0; round < 5; ++round) {
    for (const uint16_t site : {uint16_t{4100}, uint16_t{4101}}) {
      auto* p = static_cast<uint8_t*>(TrackedAlloc(16, site));
      p[16] = 0;  // one byte past the end
      TrackedFree(p);
    }
  }
  // Ten frees with a broken trailer, five per site, give one event per site, and the ten blocks
  // keep 10 * 25 = 250 bytes counted.
  EXPECT_EQ(TakeEvents(),
            (std::vector<Event>{{17, "Mem end err: 4100  "}, {17, "Mem end err: 4101  "}}));
  EXPECT_EQ(InUse(), before + 10 * 25);  // freed, but never subtracted
  // Sets bytes_in_use back to its starting value so the stranded 250 bytes do not shift later
  // tests.
  hooks::SetCounters({before, GetTrackedMemoryCounters().highest_reported_gib, false});
}

TEST_F(TrackedMemory, CopiesAreCutAtTheEndOfTheBlock) {
  struct Case {
    uint64_t offset;
    uint64_t len;
    bool reported;
    uint64_t copied;
  };
  // Each copy writes min(len, 16 - offset) bytes and reports kind 18 whenever len does not fit or
  // offset lies past the end: offset 10 with len 10 copies 6, offset 20 with len 0 is still
  // reported, and len UINT64_MAX copies 15 without the sum wrapping.
  const Case cases[] = {
      {0, 16, false, 16}, {4, 8, false, 8}, {10, 10, true, 6},         {16, 0, false, 0},
      {16, 1, true, 0},   {20, 0, true, 0}, {1, UINT64_MAX, true, 15}, {UINT64_MAX, 2, true, 0},
  };
  uint8_t src[32];
  for (int i = 0; i < 32; ++i) src[i] = static_cast<uint8_t>(0xA0 + i);
  // Each case takes a new site, so every report is the first for its site and appears.
  uint16_t site = 5000;
  for (const auto& c : cases) {
    auto* p = static_cast<uint8_t*>(TrackedAlloc(16, 1));
    TrackedCopyAt(p, c.offset, src, c.len, ++site);
    for (uint64_t i = 0; i < 16; ++i) {
      const bool in_copy = i >= c.offset && i < c.offset + c.copied;
      EXPECT_EQ(p[i], in_copy ? src[i - c.offset] : 0) << "offset " << c.offset << " byte " << i;
    }
    EXPECT_EQ(p[16], 'K');
    const std::vector<Event> expected =
        c.reported ? std::vector<Event>{{18, FormatA("Mem oper: %u  ", site)}}
                   : std::vector<Event>{};
    EXPECT_EQ(TakeEvents(), expected) << "offset " << c.offset << " len " << c.len;
    TrackedFree(p);
  }

  auto* p = static_cast<uint8_t*>(TrackedAlloc(8, 1));
  TrackedCopy(p, src, 9, 5100);
  EXPECT_EQ(std::memcmp(p, src, 8), 0);
  EXPECT_EQ(p[8], 'K');
  p[-7] = 'X';  // header magic broken
  // With the second magic byte broken the copy is refused and reported as a begin error under the
  // call's own site, unlike frees, which use 999.
  TrackedCopy(p, src + 8, 4, 5101);
  EXPECT_EQ(p[0], src[0]);
  p[-7] = 'K';
  TrackedFree(p);
  uint8_t plain[16] = {};
  // A buffer that never came from TrackedAlloc, and null, are refused the same way and left
  // unwritten.
  TrackedCopy(plain + 8, src, 4, 5102);
  TrackedCopy(nullptr, src, 4, 5103);
  EXPECT_EQ(plain[8], 0);
  EXPECT_EQ(TakeEvents(), (std::vector<Event>{{18, "Mem oper: 5100  "},
                                              {16, "Mem begin err: 5101  "},
                                              {16, "Mem begin err: 5102  "},
                                              {16, "Mem begin err: 5103  "}}));
}

TEST_F(TrackedMemory, LargeUseIsReportedOncePerNewGigabyteAbove7) {
  const TrackedMemoryCounters saved = GetTrackedMemoryCounters();
  std::vector<void*> blocks;

  // Starting 200 bytes below 8 GiB, each 109-byte block moves the total: the first stays 91 bytes
  // short, the second crosses 8 GiB and is reported, the third stays in the same gigabyte.
  hooks::SetCounters({8 * kGiB - 200, 0, false});
  blocks.push_back(TrackedAlloc(100, 320));  // 7.99 GiB: below the line
  EXPECT_TRUE(TakeEvents().empty());
  blocks.push_back(TrackedAlloc(100, 321));
  blocks.push_back(TrackedAlloc(100, 322));  // 8 GiB again: already reported
  // The text gives the total in whole MiB (8 GiB + 18 bytes is 8192), the partition summary, which
  // reads RealPartNum: 0 with no provider, the site, and the requested size without the 9 framing
  // bytes.
  EXPECT_EQ(TakeEvents(),
            (std::vector<Event>{{20,
                                 "Mem big: 8192(MB)   RealPartNum: 0     Line: 321  Size: "
                                 "100(B)  "}}));

  SetPartitionSummaryProvider([] { return std::string("RealPartNum: 2  [3,120] [4,7] "); });
  // With highest_reported_gib at 8, the 9 GiB total is a new gigabyte: 9 GiB + 2 MiB + 9 bytes is
  // 9218 MiB.
  hooks::SetCounters({9 * kGiB, 8, false});
  blocks.push_back(TrackedAlloc(2 * kMiB, 323));
  hooks::SetCounters({11 * kGiB, 9, false});
  blocks.push_back(TrackedAlloc(1, 324));  // past 10 GiB the summary is left out
  EXPECT_EQ(TakeEvents(), (std::vector<Event>{
                              {20,
                               "Mem big: 9218(MB)   RealPartNum: 2  [3,120] [4,7]    Line: 323"
                               "  Size: 2.00(MB)  "},
                              {20, "Mem big: 11264(MB)   Line: 324  Size: 1(B)  "},
                          }));
  // The record jumps to 11, the current gigabyte, skipping 10.
  EXPECT_EQ(GetTrackedMemoryCounters().highest_reported_gib, 11u);

  for (void* p : blocks) TrackedFree(p);
  hooks::SetCounters(saved);
}

TEST_F(TrackedMemory, FreeingMoreThanIsCountedLeavesTheCountAndReports) {
  const TrackedMemoryCounters saved = GetTrackedMemoryCounters();
  void* p = TrackedAlloc(16, 7000);
  hooks::SetCounters({10, saved.highest_reported_gib, false});
  // The 25-byte block exceeds the faked 10 in use, so the count stays at 10 and a kind 19 event
  // names both figures.
  TrackedFree(p);
  EXPECT_EQ(InUse(), 10u);
  EXPECT_EQ(TakeEvents(), (std::vector<Event>{{19, "Mem size: 10    free size: 25"}}));
  hooks::SetCounters(saved);
}

TEST_F(TrackedMemory, CountsStayExactUnderConcurrentUse) {
  const uint64_t before = InUse();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([t] {
      std::vector<void*> held;
      for (int i = 0; i < 500; ++i) {
        // Sizes cycle over 1 to 300 and every third pass frees the oldest block, so allocations
        // and frees interleave across the four threads.
        held.push_back(TrackedAlloc(static_cast<uint64_t>(1 + (i * 7 + t) % 300), 9000));
        if (i % 3 == 2) {
          TrackedFree(held.front());
          held.erase(held.begin());
        }
      }
      for (void* p : held) TrackedFree(p);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(InUse(), before);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST(TrackedMemoryShortage, OtherProgramsAreBlamedOnlyOnALargeBusyMachine) {
  struct Case {
    std::optional<platform::MemoryStatus> status;
    uint64_t in_use;
    uint64_t block;
    bool blamed;
  };
  using S = platform::MemoryStatus;
  // Status figures are total and available MiB. The rows require a status, a total above 7168 MiB,
  // less than half available, and a small footprint: under 2048 MiB in use with a request under 32
  // MiB, or under 1024 MiB in use with a request under 128 MiB. 7169 with 3583 free is blamed
  // because half is 3584.5.
  const Case cases[] = {
      {std::nullopt, 0, kMiB, false},  // no status: no
      {S{16384, 4000}, 0, kMiB, true},
      {S{7168, 100}, 0, kMiB, false},    // not above 7 GiB
      {S{7169, 3583}, 0, kMiB, true},    // just above, less than half free
      {S{16384, 8192}, 0, kMiB, false},  // half free is enough
      {S{16384, 8191}, 2047 * kMiB, 32 * kMiB - 1, true},
      {S{16384, 8191}, 2048 * kMiB, kMiB, false},  // we hold too much ourselves
      {S{16384, 8191}, 1023 * kMiB, 128 * kMiB - 1, true},
      {S{16384, 8191}, 1024 * kMiB, 100 * kMiB, false},  // mid-size request, mid-size use
      {S{16384, 8191}, 0, 128 * kMiB, false},            // the request itself is large
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OtherProgramsHoldMemory(c.status, c.in_use, c.block), c.blamed)
        << (c.status ? c.status->total_mib : 0) << " " << (c.status ? c.status->available_mib : 0)
        << " " << c.in_use << " " << c.block;
  }
}

TEST_F(TrackedMemory, RetryAfterAFailedAllocationGetsTheBlock) {
  int failures_left = 2;
  // The first two raw requests fail and the third returns zeroed memory.
  hooks::SetRawAllocator([&](size_t bytes) -> void* {
    if (failures_left > 0) {
      --failures_left;
      return nullptr;
    }
    return std::calloc(bytes, 1);
  });
  hooks::SetMemoryStatusQuery([] { return platform::MemoryStatus{16384, 2048}; });
  RecordingHost host(/*second_button=*/true);
  InstallHost(&host);

  const uint64_t before = InUse();
  auto* p = static_cast<uint8_t*>(TrackedAlloc(100, 77));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[100], 'K');
  EXPECT_EQ(InUse(), before + 109);
  // One dialog per failed attempt; answering Retry twice reaches the attempt that succeeds, and
  // the size shown is the request plus 9 bytes.
  ASSERT_EQ(host.dialogs.size(), 2u);
  for (const auto& d : host.dialogs) {
    EXPECT_EQ(d.text, GetText(u"AllocMemFailed") + u": 109(B)  " + GetText(u"CloseOtherProgram"));
    EXPECT_EQ(d.first, GetText(u"Exit"));
    EXPECT_EQ(d.second, GetText(u"Retry"));
  }
  EXPECT_TRUE(host.messages.empty());
  EXPECT_FALSE(GetTrackedMemoryCounters().alloc_failed);
  TrackedFree(p);
  EXPECT_TRUE(TakeEvents().empty());
}

// In the child of a death test: events and what the user was shown go to stderr, where
// the parent matches them.
class StderrHost final : public Host {
 public:
  bool MessageDialog(const std::u16string& text, const std::u16string&,
                     const std::u16string&) override {
    std::fprintf(stderr, "dialog[%s]\n", Utf16ToUtf8(text).c_str());
    return false;  // Exit
  }
  void ShowMessage(const std::u16string& text) override {
    std::fprintf(stderr, "message[%s]\n", Utf16ToUtf8(text).c_str());
  }
};

void RunFailingAllocation(uint64_t n, std::optional<platform::MemoryStatus> status) {
  // Static so the host outlives this call while the failure path in the child still uses it.
  static StderrHost host;
  InstallHost(&host);
  SetEventSink([](uint32_t kind, std::string_view text) {
    std::fprintf(stderr, "event %u[%.*s]\n", kind, static_cast<int>(text.size()), text.data());
  });
  // The allocator must never be asked for what the header cannot describe.
  hooks::SetRawAllocator([](size_t bytes) -> void* {
    // Aborting would end the child by signal instead of exit code 1, failing the expectation.
    if (bytes > UINT32_MAX) std::abort();
    return nullptr;
  });
  hooks::SetMemoryStatusQuery([status] { return status; });
  TrackedAlloc(n, 77);
}

TEST(TrackedMemoryDeathTest, FailedAllocationEndsTheProcessUnlessRetried) {
  // The threadsafe style runs the child as a fresh execution of the test binary rather than a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    uint64_t n;
    std::optional<platform::MemoryStatus> status;
    const char* expected;  // extended regular expression over stderr
  };
  // Each case needs exit code 1 and its pattern found in the child's stderr. Blame gives a dialog,
  // a small machine or missing status a plain message; event 19 lists the site and memory status
  // only when a status exists, and Alloc shows the request without framing. 2^33 bytes cannot fit
  // the 32-bit size field and still gets a message, since so large a request is not blamed on
  // others.
  const Case cases[] = {
      {"other programs to blame, user chooses Exit", 100, platform::MemoryStatus{16384, 2048},
       "dialog\\[.*: 109\\(B\\)  .*\\]\n"
       "event 19\\[line: 77  AllMem: 16384  Free: 2048  Use: [^]]*  Alloc: 100\\(B\\)  \\]\n"
       "event 1\\[Exception: Alloc mem failed!\\]"},
      {"machine too small to blame others", 100, platform::MemoryStatus{4096, 100},
       "message\\[.*: 109\\(B\\)  \\]\n"
       "event 19\\[line: 77  AllMem: 4096  Free: 100  Use: [^]]*  Alloc: 100\\(B\\)  \\]\n"
       "event 1\\[Exception: Alloc mem failed!\\]"},
      {"no memory status", 100, std::nullopt,
       "message\\[.*\\]\nevent 19\\[Use: [^]]*  Alloc: 100\\(B\\)  \\]\n"
       "event 1\\[Exception: Alloc mem failed!\\]"},
      {"zero bytes", 0, platform::MemoryStatus{16384, 2048},
       "event 19\\[line: 77  AllMem: 16384  Free: 2048  Use: [^]]*  Alloc: 0\\(B\\)  \\]\n"
       "event 1\\[Exception: Alloc mem failed!\\]"},
      {"too large for the header", uint64_t{1} << 33, platform::MemoryStatus{16384, 2048},
       "message\\[.*: 8.00\\(GB\\)  \\]\n"
       "event 19\\[line: 77  AllMem: 16384  Free: 2048  Use: [^]]*  Alloc: 8.00\\(GB\\)  \\]"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(RunFailingAllocation(c.n, c.status), ::testing::ExitedWithCode(1), c.expected)
        << c.what;
  }
}

// Mixed field widths give the struct padding, so the array test counts by sizeof(Record).
struct Record {
  uint32_t number;
  uint16_t flags;
  uint64_t lba;
};

TEST_F(TrackedMemory, BuffersOwnTheirBlockUntilMovedOrDestroyed) {
  const uint64_t before = InUse();
  {
    TrackedBuffer a(100, 1);
    EXPECT_EQ(InUse(), before + 109);
    // The move hands the block over without a new allocation; the moved-from buffer is empty with
    // null data.
    TrackedBuffer b = std::move(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr);
    ASSERT_EQ(b.size(), 100u);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    b.CopyIn(96, bytes, 8, 8001);  // cut to 4 bytes
    // Offset 96 leaves room for bytes 1 to 4, so the last byte is 4 and site 8001 gets one kind 18
    // event.
    EXPECT_EQ(b.data()[99], 4);
    a = std::move(b);
    EXPECT_EQ(InUse(), before + 109);
    TrackedBuffer c(10, 2);
    a = std::move(c);  // a's old block is freed
    EXPECT_EQ(InUse(), before + 19);
  }
  EXPECT_EQ(InUse(), before);

  // Unlike TrackedAlloc(0), which ends the process in the death test, a zero-size buffer asks for
  // no block.
  const TrackedBuffer none(0, 3);  // no block, and no fatal stop
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(InUse(), before);

  {
    TrackedArray<Record> records(1000, 4);
    ASSERT_EQ(records.size(), 1000u);
    // The whole array is a single block with one 9-byte framing, and its elements start zeroed.
    EXPECT_EQ(InUse(), before + 1000 * sizeof(Record) + 9);
    EXPECT_EQ(records[999].lba, 0u);
    records[999].lba = 7;
  }
  EXPECT_EQ(InUse(), before);
  EXPECT_EQ(TakeEvents(), (std::vector<Event>{{18, "Mem oper: 8001  "}}));
}

}  // namespace
}  // namespace salvor
