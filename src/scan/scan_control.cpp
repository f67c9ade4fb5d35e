/*
 * Keeps a scan's elapsed time with paused stretches left out. Start resets everything, Pause notes
 * when a pause began, Resume adds the finished pause to the total, and Elapsed subtracts finished
 * pauses and a running one; every member holds the same mutex.
 */
#include "scan/scan_control.h"

#include <algorithm>
#include <mutex>

namespace salvor {

void ScanClock::Start(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  start_ = now;
  paused_seconds_ = 0;
  paused_ = false;
  pause_start_ = 0;
}

void ScanClock::Pause(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (paused_) return;
  paused_ = true;
  pause_start_ = now;
}

void ScanClock::Resume(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!paused_) return;
  paused_ = false;
  // Clamped at zero so a clock that steps back cannot shrink the total; a pause from 100 to 130
  // adds 30.
  paused_seconds_ += std::max<int64_t>(0, now - pause_start_);
}

int64_t ScanClock::StartTime() const {
  std::lock_guard<std::mutex> guard(lock_);
  return start_;
}

int64_t ScanClock::PausedSeconds() const {
  std::lock_guard<std::mutex> guard(lock_);
  return paused_seconds_;
}

bool ScanClock::Paused() const {
  std::lock_guard<std::mutex> guard(lock_);
  return paused_;
}

int64_t ScanClock::Elapsed(int64_t now) const {
  std::lock_guard<std::mutex> guard(lock_);
  int64_t paused = paused_seconds_;
  if (paused_) paused += std::max<int64_t>(0, now - pause_start_);
  return std::max<int64_t>(0, now - start_ - paused);
}

}  // namespace salvor
