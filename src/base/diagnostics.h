// Trace lines and numbered diagnostic events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace salvor {

// Diagnostic event kinds the engine sends.
enum EventKind : uint32_t {
  kEventFatalStop = 1,
  kEventScanTarget = 12,
  kEventMemBeginErr = 16,
  kEventMemEndErr = 17,
  kEventMemOper = 18,
  kEventMemStats = 19,
  kEventMemBig = 20,
};

// A trace line: every '%' is doubled and the line handed to the trace sink, which keeps
// nothing unless a test installs its own sink.
void Trace(std::string_view line);
using TraceSink = std::function<void(std::string_view)>;
void SetTraceSink(TraceSink sink);  // empty sink restores the default

// Hands a numbered event to the diagnostics reporter: a local log file in the XDG state
// folder. Nothing leaves the machine.
void ReportEvent(uint32_t kind, std::string_view text);
using EventSink = std::function<void(uint32_t kind, std::string_view text)>;
void SetEventSink(EventSink sink);  // for tests; empty restores the log-file reporter

}  // namespace salvor
