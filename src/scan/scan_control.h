// The scan's states and its clock, which leaves out the time spent paused. The session
// (scan_session.h) owns one of each and applies pause, resume and stop to them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace salvor {

// ---- The scan-state cell and the scan clock -------------------------------------------

enum ScanStateValue : uint32_t {
  kScanRunning = 0,
  kScanPaused = 1,
  kScanStopRequested = 2,
  kScanReadingDone = 3,  // and, at the very end, scan finished
};

// The scan's elapsed time leaves out the time spent paused. Seconds come from the caller
// so that the arithmetic can be checked without waiting.
class ScanClock {
 public:
  void Start(int64_t now);
  void Pause(int64_t now);
  void Resume(int64_t now);
  int64_t StartTime() const;
  // The pauses that have ended.
  int64_t PausedSeconds() const;
  bool Paused() const;
  // now - start - paused seconds, a pause still running included; never negative.
  int64_t Elapsed(int64_t now) const;

 private:
  mutable std::mutex lock_;
  int64_t start_ = 0;
  int64_t paused_seconds_ = 0;
  bool paused_ = false;
  int64_t pause_start_ = 0;
};

}  // namespace salvor
