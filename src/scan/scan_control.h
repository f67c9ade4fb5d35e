// The scan's state cell, shared by the user interface and both scan threads, and the scan
// clock, which leaves out the time spent paused; what pause, resume and stop do to them.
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

// Shared by the user interface and both scan threads; read without a lock.
std::atomic<uint32_t>& ScanStateCell();
inline uint32_t ScanState() {
  return ScanStateCell().load();
}

// The scan's elapsed time leaves out the time spent paused. Seconds come from the caller
// so that the arithmetic can be checked without waiting. Start and Resume also publish
// the start and the paused seconds for the progress displays' time line.
class ScanClock {
 public:
  void Start(int64_t now);
  void Pause(int64_t now);
  void Resume(int64_t now);
  int64_t StartTime() const;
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
ScanClock& ScanClockState();

// What the user interface's pause, resume and stop buttons do.
void PauseScan();
void ResumeScan();
void StopScan();

}  // namespace salvor
