// Reads through io_uring: each read is linked to a time-out that cancels it in the kernel.
#include <errno.h>
#include <liburing.h>

#include <vector>

#include "platform/linux/read_engine.h"

namespace salvor::platform::native {

namespace {

// After the time-out fires we wait this long for the kernel to confirm the cancellation
// (or to complete the read). A transfer already handed to the disk cannot be called back;
// its buffer is then set aside until the completion arrives.
constexpr int64_t kCancelGraceMs = 250;
// Reads set aside at once; beyond this the device is stuck and new reads are refused
// until one comes back, rather than piling up buffers and kernel requests.
constexpr size_t kMaxAbandoned = 4;
// How long the destructor waits for set-aside reads before leaking their buffers.
constexpr int64_t kCloseGraceMs = 1000;

constexpr uint64_t kTimeoutTag = 1;  // low bit of user_data: the linked time-out

struct Slot {
  AlignedBuffer buffer;
  uint64_t id = 0;
  bool pending = false;  // the read's completion has not been reaped yet
  int result = 0;
};

class UringEngine final : public ReadEngine {
 public:
  explicit UringEngine(std::shared_ptr<OpenFile> file)
      : file_(std::move(file)), link_timeout_(!g_uncancellable_reads) {}

  bool Init() {
    if (::io_uring_queue_init(16, &ring_, 0) != 0) return false;
    ring_ok_ = true;
    // Linked time-outs and reads at the file position came with 5.6; without them the
    // reader thread is the way.
    io_uring_probe* probe = ::io_uring_get_probe_ring(&ring_);
    const bool supported = probe && io_uring_opcode_supported(probe, IORING_OP_READ) &&
                           io_uring_opcode_supported(probe, IORING_OP_LINK_TIMEOUT);
    if (probe) ::io_uring_free_probe(probe);
    return supported;
  }

  ~UringEngine() override {
    if (!ring_ok_) return;
    // Give set-aside reads a moment to come back, then leak what is still owed: the
    // kernel may yet write into those buffers, so they must stay mapped.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kCloseGraceMs);
    while (Outstanding() > 0 && Reap(until)) {
    }
    DropFinished();
    for (Slot* slot : AllSlots()) {
      if (slot->pending) slot->buffer.Leak();
    }
    g_abandoned_reads -= static_cast<int>(abandoned_.size());
    ::io_uring_queue_exit(&ring_);
  }

  bool UsesIoUring() const override { return true; }

  int64_t Transfer(uint64_t offset, size_t length, const Deadline& deadline,
                   const uint8_t*& data) override {
    // Collect completions of reads given up earlier and free their buffers.
    while (ReapReady()) {
    }
    DropFinished();
    while (abandoned_.size() >= kMaxAbandoned) {
      if (!deadline || !Reap(*deadline)) return -ETIMEDOUT;
      DropFinished();
    }
    if (!current_) current_ = std::make_unique<Slot>();
    Slot& slot = *current_;
    if (!slot.buffer.Reserve(length)) return -ENOMEM;

    // Both entries must go in together: a read whose time-out is left behind would wait
    // without limit.
    if (::io_uring_sq_space_left(&ring_) < 2) ::io_uring_submit(&ring_);
    if (::io_uring_sq_space_left(&ring_) < 2) return -EBUSY;
    io_uring_sqe* read = ::io_uring_get_sqe(&ring_);
    slot.id = next_id_;
    next_id_ += 2;
    // -1: the file position, for devices that cannot seek.
    ::io_uring_prep_read(read, file_->fd, slot.buffer.data(), static_cast<unsigned>(length),
                         file_->stream ? static_cast<uint64_t>(-1) : offset);
    ::io_uring_sqe_set_data64(read, slot.id);
    if (deadline && link_timeout_) {
      read->flags |= IOSQE_IO_LINK;
      io_uring_sqe* timeout = ::io_uring_get_sqe(&ring_);
      const int64_t ms = MillisecondsLeft(*deadline);
      timespec_.tv_sec = ms / 1000;
      timespec_.tv_nsec = (ms % 1000) * 1000000;
      ::io_uring_prep_link_timeout(timeout, &timespec_, 0);
      ::io_uring_sqe_set_data64(timeout, slot.id | kTimeoutTag);
    }
    slot.pending = true;
    const int submitted = ::io_uring_submit(&ring_);
    if (submitted < 0) {
      // The entries may still go in with a later submission: treat the buffer as lent.
      abandoned_.push_back(std::move(current_));
      ++g_abandoned_reads;
      return submitted;
    }

    // The linked time-out cancels the read at the deadline; the grace covers the kernel's
    // answer to that cancellation.
    if (deadline) {
      const Clock::time_point until = *deadline + std::chrono::milliseconds(kCancelGraceMs);
      while (slot.pending && Reap(until)) {
      }
    } else {
      while (slot.pending && Reap(std::nullopt)) {
      }
    }
    DropFinished();  // earlier reads may have come back meanwhile
    if (slot.pending) {
      // Still in the hands of the device: set the buffer aside with the request.
      abandoned_.push_back(std::move(current_));
      ++g_abandoned_reads;
      return -ETIMEDOUT;
    }
    const int r = slot.result;
    const bool expired = deadline && Clock::now() >= *deadline;
    if (r == -ECANCELED || (r == -EINTR && expired)) return -ETIMEDOUT;
    if (r < 0) return r;
    data = slot.buffer.data();
    return r;
  }

 private:
  std::vector<Slot*> AllSlots() {
    std::vector<Slot*> all;
    if (current_) all.push_back(current_.get());
    for (auto& slot : abandoned_) all.push_back(slot.get());
    return all;
  }

  size_t Outstanding() {
    size_t n = 0;
    for (Slot* slot : AllSlots()) n += slot->pending ? 1 : 0;
    return n;
  }

  void Dispatch(io_uring_cqe* cqe) {
    const uint64_t tag = ::io_uring_cqe_get_data64(cqe);
    const int res = cqe->res;
    ::io_uring_cqe_seen(&ring_, cqe);
    if (tag & kTimeoutTag) return;  // the time-out's own completion says nothing new
    for (Slot* slot : AllSlots()) {
      if (slot->pending && slot->id == tag) {
        slot->pending = false;
        slot->result = res;
        return;
      }
    }
  }

  // Reaps completions that are already there; false when there were none.
  bool ReapReady() {
    io_uring_cqe* cqe = nullptr;
    if (::io_uring_peek_cqe(&ring_, &cqe) != 0 || !cqe) return false;
    Dispatch(cqe);
    return true;
  }

  // Waits for one completion until `until` (no limit when nullopt); false on time-out or
  // when waiting failed.
  bool Reap(const std::optional<Clock::time_point>& until) {
    for (;;) {
      io_uring_cqe* cqe = nullptr;
      int r;
      if (until) {
        const int64_t ms = MillisecondsLeft(*until);
        __kernel_timespec ts;
        ts.tv_sec = ms / 1000;
        ts.tv_nsec = (ms % 1000) * 1000000;
        r = ::io_uring_wait_cqe_timeout(&ring_, &cqe, &ts);
      } else {
        r = ::io_uring_wait_cqe(&ring_, &cqe);
      }
      if (r == -EINTR) continue;
      if (r != 0 || !cqe) return false;
      Dispatch(cqe);
      return true;
    }
  }

  void DropFinished() {
    for (auto it = abandoned_.begin(); it != abandoned_.end();) {
      if (!(*it)->pending) {
        it = abandoned_.erase(it);
        --g_abandoned_reads;
      } else {
        ++it;
      }
    }
  }

  std::shared_ptr<OpenFile> file_;
  io_uring ring_{};
  bool ring_ok_ = false;
  const bool link_timeout_;
  __kernel_timespec timespec_{};
  uint64_t next_id_ = 2;  // even: the low bit marks the time-out
  std::unique_ptr<Slot> current_;
  std::vector<std::unique_ptr<Slot>> abandoned_;
};

}  // namespace

std::unique_ptr<ReadEngine> MakeUringEngine(std::shared_ptr<OpenFile> file) {
  auto engine = std::make_unique<UringEngine>(std::move(file));
  if (!engine->Init()) return nullptr;
  return engine;
}

}  // namespace salvor::platform::native
