// Reads through a reader thread, where io_uring is refused: the thread reads into its own
// buffer while the caller waits on a condition variable until the deadline.
//
// A read that times out is abandoned: the caller returns ETIMEDOUT at once and the thread,
// when its system call finally returns, sees the abandonment and drops the result. Only the
// caller copies out of the thread's buffer, and only before it returns, so the caller's
// memory is never touched late. The next read does not wait for a stuck thread: it starts a
// fresh thread with a fresh buffer, and the stuck one ends by itself once released (it owns
// its buffer and a share of the open file, so neither goes away under it). At most
// kMaxStuck threads may be stuck per device; past that, reads wait for one of them until
// their own deadline and otherwise fail with ETIMEDOUT.
#include <errno.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/linux/read_engine.h"

namespace salvor::platform::native {

namespace {

constexpr int kMaxStuck = 4;

// What the caller and one reader thread share.
struct Job {
  std::mutex lock;
  std::condition_variable changed;
  enum class State { kIdle, kBusy, kDone } state = State::kIdle;
  bool abandoned = false;  // the caller gave up on the request in flight
  bool quit = false;       // end the thread once no request is in flight
  uint64_t offset = 0;
  size_t length = 0;
  int64_t result = 0;
  AlignedBuffer buffer;
  std::shared_ptr<OpenFile> file;
  std::shared_ptr<std::atomic<int>> stuck;  // the device's count of abandoned threads
};

void Run(std::shared_ptr<Job> job) {
  std::unique_lock<std::mutex> hold(job->lock);
  for (;;) {
    job->changed.wait(hold, [&] { return job->quit || job->state == Job::State::kBusy; });
    if (job->state != Job::State::kBusy) return;  // quit with nothing to do
    const uint64_t offset = job->offset;
    const size_t length = job->length;
    uint8_t* target = job->buffer.data();
    hold.unlock();
    ssize_t n;
    do {
      n = job->file->stream ? ::read(job->file->fd, target, length)
                            : ::pread(job->file->fd, target, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    const int64_t result = n < 0 ? -static_cast<int64_t>(errno) : n;
    hold.lock();
    job->result = result;
    if (job->abandoned) {
      // Late: nobody waits for this any more. A retired thread ends here.
      job->abandoned = false;
      job->state = Job::State::kIdle;
      --*job->stuck;
      --g_abandoned_reads;
      if (job->quit) return;
      job->changed.notify_all();  // a read may be waiting for this thread to come free
      continue;
    }
    job->state = Job::State::kDone;
    job->changed.notify_all();
  }
}

class ThreadEngine final : public ReadEngine {
 public:
  explicit ThreadEngine(std::shared_ptr<OpenFile> file)
      : file_(std::move(file)), stuck_(std::make_shared<std::atomic<int>>(0)) {}

  ~ThreadEngine() override { Retire(); }

  bool UsesIoUring() const override { return false; }

  int64_t Transfer(uint64_t offset, size_t length, const Deadline& deadline,
                   const uint8_t*& data) override {
    if (job_) {
      std::unique_lock<std::mutex> hold(job_->lock);
      if (job_->state == Job::State::kBusy) {
        // Still stuck in an abandoned read.
        if (*stuck_ >= kMaxStuck) {
          const auto idle = [&] { return job_->state != Job::State::kBusy; };
          if (deadline) {
            job_->changed.wait_until(hold, *deadline, idle);
          } else {
            job_->changed.wait(hold, idle);
          }
          if (job_->state == Job::State::kBusy) return -ETIMEDOUT;
        } else {
          hold.unlock();
          Retire();
        }
      }
    }
    if (!job_ && !StartReader()) return -ENOMEM;
    std::unique_lock<std::mutex> hold(job_->lock);
    // The thread is idle here, so its buffer may be replaced.
    if (!job_->buffer.Reserve(length)) return -ENOMEM;
    job_->offset = offset;
    job_->length = length;
    job_->state = Job::State::kBusy;
    job_->changed.notify_all();
    const auto done = [&] { return job_->state == Job::State::kDone; };
    if (deadline) {
      job_->changed.wait_until(hold, *deadline, done);
    } else {
      job_->changed.wait(hold, done);
    }
    if (job_->state != Job::State::kDone) {
      job_->abandoned = true;
      ++*stuck_;
      ++g_abandoned_reads;
      return -ETIMEDOUT;
    }
    job_->state = Job::State::kIdle;
    if (job_->result < 0) return job_->result;
    data = job_->buffer.data();
    return job_->result;
  }

 private:
  bool StartReader() {
    auto job = std::make_shared<Job>();
    job->file = file_;
    job->stuck = stuck_;
    try {
      std::thread(Run, job).detach();
    } catch (const std::system_error&) {
      return false;
    }
    job_ = std::move(job);
    return true;
  }

  // Lets the current thread go: it ends now when idle, or after its stuck read returns.
  void Retire() {
    if (!job_) return;
    {
      std::lock_guard<std::mutex> hold(job_->lock);
      job_->quit = true;
    }
    job_->changed.notify_all();
    job_.reset();
  }

  std::shared_ptr<OpenFile> file_;
  std::shared_ptr<std::atomic<int>> stuck_;
  std::shared_ptr<Job> job_;
};

}  // namespace

std::unique_ptr<ReadEngine> MakeThreadEngine(std::shared_ptr<OpenFile> file) {
  return std::make_unique<ThreadEngine>(std::move(file));
}

}  // namespace salvor::platform::native
