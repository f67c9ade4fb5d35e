/*
 * Keeps a process-wide atomic count of live worker threads and traces a line each time one is
 * counted in or out, with the thread's id and the new count.
 */
#include "base/threads.h"

#include <atomic>
#include <string>

#include "base/diagnostics.h"
#include "base/strings.h"
#include "platform/platform.h"

namespace salvor {

namespace {

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the workers of the whole process
std::atomic<int32_t> live_threads{0};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

void TraceThread(std::string_view name, const char* what, int32_t count) {
  // A string_view need not end in a terminator, so %s gets a std::string copy.
  const std::string name_text(name);
  Trace(FormatA("%s     Thread %llu %s! Thread num=%d  ", name_text.c_str(),
                static_cast<unsigned long long>(platform::CurrentThreadId()), what, count));
}

}  // namespace

void ThreadBegin(std::string_view name) {
  // fetch_add returns the previous value, so the trace shows the count including this thread: with
  // 2 running it reports 3.
  TraceThread(name, "begin", live_threads.fetch_add(1) + 1);
}

void ThreadEnd(std::string_view name) {
  TraceThread(name, "end", live_threads.fetch_sub(1) - 1);
}

int32_t LiveThreads() {
  return live_threads.load();
}

}  // namespace salvor
