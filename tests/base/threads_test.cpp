/*
 * Checks that thread begin and end calls keep the live-thread count and emit one trace line each.
 * The fixture collects trace lines in a mutex-guarded list because worker threads trace
 * concurrently, and clears the sink in TearDown so later tests do not write into a destroyed
 * fixture. Counts are compared against the value read at the start, since other threads may
 * already be counted.
 */
#include "base/threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/diagnostics.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace salvor {
namespace {

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTraceSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { SetTraceSink({}); }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(Threads, BeginAndEndCountAndTraceTheThread) {
  const int32_t base = LiveThreads();
  const auto id = static_cast<unsigned long long>(platform::CurrentThreadId());
  ThreadBegin("ReaderThread");
  EXPECT_EQ(LiveThreads(), base + 1);
  ThreadEnd("ReaderThread");
  EXPECT_EQ(LiveThreads(), base);
  // Each line carries the name padded to a fixed width, the calling thread's id and the count
  // after the change.
  EXPECT_EQ(
      Lines(),
      (std::vector<std::string>{
          FormatA("ReaderThread     Thread %llu begin! Thread num=%d  ", id, base + 1),
          FormatA("ReaderThread     Thread %llu end! Thread num=%d  ", id, base),
      }));
}

TEST_F(Threads, ScopesCountConcurrentWorkersInAndOut) {
  constexpr int kWorkers = 8;
  const int32_t base = LiveThreads();
  // started holds the main thread until all eight workers are inside their scopes; release keeps
  // them there until the count has been checked.
  std::latch started(kWorkers);
  std::latch release(1);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      ThreadScope scope("PreviewWorker");
      started.count_down();
      release.wait();
    });
  }
  started.wait();
  EXPECT_EQ(LiveThreads(), base + kWorkers);
  release.count_down();
  for (auto& w : workers) w.join();
  EXPECT_EQ(LiveThreads(), base);

  // Every worker saw its own count: the begin lines carry base+1 .. base+8 once each.
  std::vector<int> begun;
  int ended = 0;
  for (const std::string& line : Lines()) {
    ASSERT_EQ(line.rfind("PreviewWorker     Thread ", 0), 0u) << line;
    const size_t num = line.find("Thread num=");
    ASSERT_NE(num, std::string::npos) << line;
    if (line.find(" begin! ") != std::string::npos) {
      // 11 is the length of "Thread num="; stoi stops at the trailing spaces.
      begun.push_back(std::stoi(line.substr(num + 11)));
    } else {
      ++ended;
    }
  }
  std::sort(begun.begin(), begun.end());
  std::vector<int> expected;
  for (int i = 1; i <= kWorkers; ++i) expected.push_back(base + i);
  EXPECT_EQ(begun, expected);
  EXPECT_EQ(ended, kWorkers);
}

}  // namespace
}  // namespace salvor
