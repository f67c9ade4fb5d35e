/*
 * Runs one scan's state machine and threads. The state sits in an atomic that is written under
 * state_lock_ and announced on state_changed_. Entering the stop-requested state also fires stop_,
 * so every wait that takes its token ends at once. StartScanThread joins any earlier threads,
 * hooks the result set's busy check and starts the reader, which later calls StartExaminerThread.
 * Each thread is counted in threads_ before it is created and counted out by ScanThreadCount,
 * which is what Running() reads.
 */
#include "scan/scan_session.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "results/result_set.h"
#include "scan/examiner.h"
#include "scan/reader.h"

namespace salvor {

namespace {
int64_t NowSeconds() {
  return platform::NowUtcSeconds();
}
}  // namespace

ScanThreadCount::~ScanThreadCount() {
  // Notifying under the lock means a waiter that has just tested its predicate and is about to
  // sleep cannot miss this wake-up.
  session_.threads_.fetch_sub(1);
  // Waiters on the state learn that a thread ended.
  std::lock_guard<std::mutex> guard(session_.state_lock_);
  session_.state_changed_.notify_all();
}

bool IsPathTarget(const PartInfo& device) {
  // Short paths do not count. For example, a path such as u"C:\\" has size 3 and is not a path
  // target.
  return (device.kind == PartKind::Folder || device.kind == PartKind::Desktop) &&
         device.target_path.size() > 3;
}

// ---- Session --------------------------------------------------------------------------

ScanSession::ScanSession() {
  // Members are initialised before the body runs, so both shared pointers already exist and the
  // parse context posts to the same mailbox as the session.
  fs_context->status = status;
}

ScanSession::~ScanSession() {
  // Stopping first wakes any token-aware wait, so the jthread destructors that join afterwards do
  // not hang. A thread that joined itself would throw std::system_error, so it is detached
  // instead.
  stop_.request_stop();
  // The last reference may be dropped by one of the scan's own threads, which cannot wait
  // for itself.
  for (std::jthread* thread : {&reader_, &examiner_}) {
    if (thread->joinable() && thread->get_id() == std::this_thread::get_id()) thread->detach();
  }
}

void ScanSession::SetState(uint32_t state) {
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    state_.store(state);
  }
  // The stop token is what WaitWhilePaused, SleepUnlessStopped and the parsers watch, so a stop
  // has to reach it as well as the state.
  if (state == kScanStopRequested) stop_.request_stop();
  state_changed_.notify_all();
}

bool ScanSession::ChangeState(uint32_t from, uint32_t to) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(state_lock_);
    changed = state_.compare_exchange_strong(from, to);
  }
  if (changed && to == kScanStopRequested) stop_.request_stop();
  if (changed) state_changed_.notify_all();
  return changed;
}

void ScanSession::Pause() {
  // The clock moves only when the state really changed. A second Pause, or a Resume while running,
  // leaves it alone.
  if (ChangeState(kScanRunning, kScanPaused)) clock.Pause(NowSeconds());
}

void ScanSession::Resume() {
  if (ChangeState(kScanPaused, kScanRunning)) clock.Resume(NowSeconds());
}

void ScanSession::Stop() {
  SetState(kScanStopRequested);
  // A stop during a pause closes the open pause, so the elapsed time keeps counting past it.
  clock.Resume(NowSeconds());
  if (results) results->SetStopRequested(true);
}

bool ScanSession::WaitWhilePaused() {
  std::unique_lock<std::mutex> lock(state_lock_);
  // The wait ends on any state other than paused, or when the stop token fires, even if the state
  // was never stored.
  state_changed_.wait(lock, stop_.get_token(), [this] { return state_.load() != kScanPaused; });
  return state_.load() != kScanStopRequested;
}

void ScanSession::SleepUnlessStopped(uint32_t ms) {
  std::unique_lock<std::mutex> lock(state_lock_);
  // The predicate is never true, so only the timeout or a stop ends this wait.
  state_changed_.wait_for(lock, stop_.get_token(), std::chrono::milliseconds(ms),
                          [] { return false; });
}

ScanClockValues ScanSession::ClockValues() const {
  return {clock.StartTime(), static_cast<uint64_t>(clock.PausedSeconds()), at_start.load()};
}

TimeLineInput ScanTiming(const ScanSession* session) {
  if (!session) return CurrentTiming(ScanClockValues{}, ReadCounters{});
  return CurrentTiming(session->ClockValues(), session->reads.Values());
}

HitList CollectFound(const ScanSession& session, bool structures_only, bool inside_device_only) {
  HitList out;
  const uint64_t first = session.device.start_lba;
  // The range is half-open. With start_lba 2048 and sector_count 100, hits at LBA 2048 to 2147 are
  // kept.
  const uint64_t end = first + session.device.sector_count;
  for (const auto& list : session.found) {
    for (const auto& hit : list) {
      if (structures_only && hit.type_code <= 219) continue;
      if (inside_device_only && (hit.lba < first || hit.lba >= end)) continue;
      out.push_back(hit);
    }
  }
  return out;
}

// ---- Threads --------------------------------------------------------------------------

void StartExaminerThread(std::shared_ptr<ScanSession> session) {
  ScanSession& s = *session;
  std::lock_guard<std::mutex> guard(s.thread_lock_);
  // The count is raised before the thread exists, so Running() is already true when this call
  // returns.
  s.threads_.fetch_add(1);
  if (s.examiner_thread) {
    // The substituted thread function is wrapped in a ScanThreadCount, so it is counted out when
    // it returns.
    s.examiner_ = std::jthread([session = std::move(session)] {
      ScanThreadCount counted(*session);
      session->examiner_thread(session);
    });
  } else {
    s.examiner_ = std::jthread(ExaminerThread, std::move(session));
  }
}

void StartScanThread(std::shared_ptr<ScanSession> session) {
  ScanSession& s = *session;
  // Waits for any earlier run's threads, so reader_ and examiner_ are empty before new threads are
  // stored in them.
  s.Join();
  if (s.results) {
    // Copies from the result set wait for the scan (when the setting MustScanEnd says so).
    s.results->SetScanBusy([weak = std::weak_ptr<ScanSession>(session)] {
      const std::shared_ptr<ScanSession> scan = weak.lock();
      if (!scan || !scan->Running()) return false;
      const uint32_t state = scan->State();
      return state == kScanRunning || state == kScanPaused || state == kScanStopRequested;
    });
  }
  std::lock_guard<std::mutex> guard(s.thread_lock_);
  s.threads_.fetch_add(1);
  s.reader_ = std::jthread(ReaderThread, std::move(session));
}

void ScanSession::Join() {
  std::jthread reader;
  {
    std::lock_guard<std::mutex> guard(thread_lock_);
    // The thread is moved out under the lock and joined without it. The reader takes thread_lock_
    // in StartExaminerThread, and joining while holding the lock would deadlock. The examiner is
    // fetched only after the reader has ended, so an examiner the reader started is joined too.
    reader = std::move(reader_);
  }
  if (reader.joinable()) reader.join();
  std::jthread examiner;
  {
    std::lock_guard<std::mutex> guard(thread_lock_);
    examiner = std::move(examiner_);
  }
  if (examiner.joinable()) examiner.join();
}

}  // namespace salvor
