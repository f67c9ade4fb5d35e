#include "scan/scan_control.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/platform.h"
#include "scan/progress.h"

namespace salvor {

namespace {
int64_t NowSeconds() {
  return platform::NowUtcSeconds();
}
}  // namespace

std::atomic<uint32_t>& ScanStateCell() {
  static std::atomic<uint32_t> cell{kScanReadingDone};
  return cell;
}

void ScanClock::Start(int64_t now) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    start_ = now;
    paused_seconds_ = 0;
    paused_ = false;
    pause_start_ = 0;
  }
  PublishScanStart(now, CurrentScanClock().atStart);
}

void ScanClock::Pause(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (paused_) return;
  paused_ = true;
  pause_start_ = now;
}

void ScanClock::Resume(int64_t now) {
  int64_t added = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!paused_) return;
    paused_ = false;
    added = std::max<int64_t>(0, now - pause_start_);
    paused_seconds_ += added;
  }
  AddPausedSeconds(static_cast<uint64_t>(added));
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

ScanClock& ScanClockState() {
  static ScanClock clock;
  return clock;
}

void PauseScan() {
  uint32_t running = kScanRunning;
  if (ScanStateCell().compare_exchange_strong(running, kScanPaused))
    ScanClockState().Pause(NowSeconds());
}

void ResumeScan() {
  uint32_t paused = kScanPaused;
  if (ScanStateCell().compare_exchange_strong(paused, kScanRunning))
    ScanClockState().Resume(NowSeconds());
}

void StopScan() {
  ScanStateCell().store(kScanStopRequested);
  ScanClockState().Resume(NowSeconds());
}
}  // namespace salvor
