#include "base/diagnostics.h"

#include <cstdio>
#include <mutex>

#include "base/strings.h"
#include "platform/platform.h"

namespace salvor {

namespace {

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the trace and event sinks set at
// start-up
std::mutex sink_mutex;
TraceSink trace_sink;
EventSink event_sink;
uint64_t event_number = 0;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

// The log is moved aside when it reaches this size, so it never fills the disk.
constexpr uint64_t kEventLogLimit = 4 << 20;

// Appends "number kind time text" to events.log in the user's state folder. A failure to
// log is not the user's problem and is dropped.
void WriteEventToLog(uint32_t kind, std::string_view text) {
  std::string line = FormatA("%llu\t%u\t%lld\t", static_cast<unsigned long long>(++event_number),
                             kind, static_cast<long long>(platform::NowUtcSeconds()));
  // One event, one line: a name holding a line break must not forge another entry.
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  platform::AppendToStateLog("events.log", line, kEventLogLimit);
}

}  // namespace

void Trace(std::string_view line) {
  std::string escaped;
  escaped.reserve(line.size());
  for (char c : line) {
    escaped.push_back(c);
    if (c == '%') escaped.push_back('%');
  }
  std::lock_guard lock(sink_mutex);
  if (trace_sink) trace_sink(escaped);
}

void SetTraceSink(TraceSink sink) {
  std::lock_guard lock(sink_mutex);
  trace_sink = std::move(sink);
}

void ReportEvent(uint32_t kind, std::string_view text) {
  std::lock_guard lock(sink_mutex);
  if (event_sink) {
    event_sink(kind, text);
  } else {
    WriteEventToLog(kind, text);
  }
}

void SetEventSink(EventSink sink) {
  std::lock_guard lock(sink_mutex);
  event_sink = std::move(sink);
}

}  // namespace salvor
