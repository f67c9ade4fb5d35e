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
// Reads kept going at once for one caller.
constexpr size_t kInFlight = 16;
// New reads are refused while this many are set aside, until one comes back, rather than
// piling up buffers and kernel requests on a stuck device. A batch given up at once may
// add up to kInFlight more, so at most kMaxAbandoned - 1 + kInFlight are ever set aside.
constexpr size_t kMaxAbandoned = 4;
// How long the destructor waits for set-aside reads before leaking their buffers.
constexpr int64_t kCloseGraceMs = 1000;
// Room for every read in flight and its time-out, set-aside reads included.
constexpr unsigned kRingEntries = 64;

constexpr uint64_t kControlTag = 1;  // low bit of user_data: a linked time-out or a cancel

struct Slot {
  AlignedBuffer buffer;
  uint64_t id = 0;
  bool pending = false;  // the read's completion has not been reaped yet
  int result = 0;
  Clock::time_point completed;
  Deadline deadline;
  __kernel_timespec timeout{};  // read by the kernel when the entries are submitted
};

class UringEngine final : public ReadEngine {
 public:
  UringEngine(std::shared_ptr<OpenFile> file, bool link_timeout)
      : file_(std::move(file)), link_timeout_(link_timeout) {}

  bool Init() {
    if (::io_uring_queue_init(kRingEntries, &ring_, 0) != 0) return false;
    ring_ok_ = true;
    // Linked time-outs and reads at the file position came with 5.6; without them the
    // reader thread is the way.
    io_uring_probe* probe = ::io_uring_get_probe_ring(&ring_);
    const bool supported = probe && io_uring_opcode_supported(probe, IORING_OP_READ) &&
                           io_uring_opcode_supported(probe, IORING_OP_LINK_TIMEOUT) &&
                           io_uring_opcode_supported(probe, IORING_OP_ASYNC_CANCEL);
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
  void SimulateHangAt(uint64_t offset, int fd) override {
    hang_offset_ = offset;
    hang_fd_ = fd;
  }
  size_t MaxInFlight() const override { return kInFlight; }

  int64_t Transfer(uint64_t offset, size_t length, const Deadline& deadline,
                   const uint8_t*& data) override {
    const int64_t ticket = Start(offset, length, deadline);
    if (ticket < 0) return ticket;
    Clock::time_point completed;
    return Finish(ticket, data, completed);
  }

  int64_t Start(uint64_t offset, size_t length, const Deadline& deadline) override {
    // Collect completions of reads given up earlier and free their buffers.
    while (ReapReady()) {
    }
    DropFinished();
    while (abandoned_.size() >= kMaxAbandoned) {
      if (!deadline || !Reap(*deadline)) return -ETIMEDOUT;
      DropFinished();
    }
    if (active_.size() >= kInFlight) return -EBUSY;
    // Buffers handed out by Finish are done with now; keep no more than one batch's worth.
    while (free_.size() > kInFlight) free_.pop_back();
    std::unique_ptr<Slot> owned;
    if (!free_.empty()) {
      owned = std::move(free_.back());
      free_.pop_back();
    } else {
      owned = std::make_unique<Slot>();
    }
    Slot& slot = *owned;
    if (!slot.buffer.Reserve(length)) {
      free_.push_back(std::move(owned));
      return -ENOMEM;
    }

    // Both entries must go in together: a read whose time-out is left behind would wait
    // without limit.
    if (::io_uring_sq_space_left(&ring_) < 2) ::io_uring_submit(&ring_);
    if (::io_uring_sq_space_left(&ring_) < 2) {
      free_.push_back(std::move(owned));
      return -EBUSY;
    }
    io_uring_sqe* read = ::io_uring_get_sqe(&ring_);
    slot.id = next_id_;
    next_id_ += 2;
    slot.deadline = deadline;
    int fd = file_->fd;
    // -1: the file position, for devices that cannot seek.
    uint64_t at = file_->stream ? static_cast<uint64_t>(-1) : offset;
    const int hang_fd = hang_fd_.load();
    if (hang_fd >= 0 && offset == hang_offset_.load()) {
      fd = hang_fd;
      at = static_cast<uint64_t>(-1);
    }
    ::io_uring_prep_read(read, fd, slot.buffer.data(), static_cast<unsigned>(length), at);
    ::io_uring_sqe_set_data64(read, slot.id);
    if (deadline && link_timeout_) {
      read->flags |= IOSQE_IO_LINK;
      io_uring_sqe* timeout = ::io_uring_get_sqe(&ring_);
      const int64_t ms = MillisecondsLeft(*deadline);
      slot.timeout.tv_sec = ms / 1000;
      slot.timeout.tv_nsec = (ms % 1000) * 1000000;
      ::io_uring_prep_link_timeout(timeout, &slot.timeout, 0);
      ::io_uring_sqe_set_data64(timeout, slot.id | kControlTag);
    }
    slot.pending = true;
    const int submitted = ::io_uring_submit(&ring_);
    if (submitted < 0) {
      // The entries may still go in with a later submission: treat the buffer as lent.
      SetAside(std::move(owned));
      return submitted;
    }
    const int64_t ticket = static_cast<int64_t>(slot.id >> 1);
    active_.push_back(std::move(owned));
    return ticket;
  }

  int64_t Finish(int64_t ticket, const uint8_t*& data, Clock::time_point& completed) override {
    auto it = FindActive(ticket);
    if (it == active_.end()) return -EINVAL;
    Slot& slot = **it;
    // The linked time-out cancels the read at the deadline; the grace covers the kernel's
    // answer to that cancellation.
    if (slot.deadline) {
      const Clock::time_point until = *slot.deadline + std::chrono::milliseconds(kCancelGraceMs);
      while (slot.pending && Reap(until)) {
      }
    } else {
      while (slot.pending && Reap(std::nullopt)) {
      }
    }
    DropFinished();  // earlier reads may have come back meanwhile
    if (slot.pending) {
      // Still in the hands of the device: set the buffer aside with the request.
      std::unique_ptr<Slot> owned = std::move(*it);
      active_.erase(it);
      SetAside(std::move(owned));
      return -ETIMEDOUT;
    }
    // The slot is free again, but its bytes stay until the next Start reuses it.
    std::unique_ptr<Slot> owned = std::move(*it);
    active_.erase(it);
    free_.push_back(std::move(owned));
    completed = slot.completed;
    const int r = slot.result;
    const bool expired = slot.deadline && slot.completed >= *slot.deadline;
    if (r == -ECANCELED || (r == -EINTR && expired)) return -ETIMEDOUT;
    if (r < 0) return r;
    data = slot.buffer.data();
    return r;
  }

  void Drop(const int64_t* tickets, size_t count) override {
    std::vector<Slot*> dropped;
    for (size_t i = 0; i < count; ++i) {
      auto it = FindActive(tickets[i]);
      if (it == active_.end()) continue;
      Slot* slot = it->get();
      dropped.push_back(slot);
      if (!slot->pending) continue;
      if (::io_uring_sq_space_left(&ring_) < 1) ::io_uring_submit(&ring_);
      io_uring_sqe* cancel = ::io_uring_get_sqe(&ring_);
      if (!cancel) continue;  // it then runs into its own time-out
      ::io_uring_prep_cancel64(cancel, slot->id, 0);
      ::io_uring_sqe_set_data64(cancel, slot->id | kControlTag);
    }
    if (dropped.empty()) return;
    ::io_uring_submit(&ring_);
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(kCancelGraceMs);
    auto any_pending = [&dropped] {
      for (Slot* slot : dropped) {
        if (slot->pending) return true;
      }
      return false;
    };
    while (any_pending() && Reap(until)) {
    }
    for (Slot* slot : dropped) {
      for (auto it = active_.begin(); it != active_.end(); ++it) {
        if (it->get() != slot) continue;
        std::unique_ptr<Slot> owned = std::move(*it);
        active_.erase(it);
        if (owned->pending) {
          SetAside(std::move(owned));
        } else {
          free_.push_back(std::move(owned));
        }
        break;
      }
    }
    DropFinished();
  }

 private:
  using SlotList = std::vector<std::unique_ptr<Slot>>;

  SlotList::iterator FindActive(int64_t ticket) {
    const uint64_t id = static_cast<uint64_t>(ticket) << 1;
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if ((*it)->id == id) return it;
    }
    return active_.end();
  }

  void SetAside(std::unique_ptr<Slot> slot) {
    abandoned_.push_back(std::move(slot));
    ++g_abandoned_reads;
  }

  std::vector<Slot*> AllSlots() {
    std::vector<Slot*> all;
    for (const SlotList* list : {&active_, &abandoned_, &free_}) {
      for (const auto& slot : *list) all.push_back(slot.get());
    }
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
    if (tag & kControlTag) return;  // time-outs and cancels say nothing the read won't
    for (Slot* slot : AllSlots()) {
      if (slot->pending && slot->id == tag) {
        slot->pending = false;
        slot->result = res;
        slot->completed = Clock::now();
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
        free_.push_back(std::move(*it));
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
  std::atomic<int> hang_fd_{-1};
  std::atomic<uint64_t> hang_offset_{0};
  uint64_t next_id_ = 2;  // even: the low bit marks time-outs and cancels
  SlotList active_;       // started and not yet finished or dropped
  SlotList abandoned_;    // given up on, completion still owed
  SlotList free_;         // ready for reuse
};

}  // namespace

std::unique_ptr<ReadEngine> MakeUringEngine(std::shared_ptr<OpenFile> file, bool link_timeout) {
  auto engine = std::make_unique<UringEngine>(std::move(file), link_timeout);
  if (!engine->Init()) return nullptr;
  return engine;
}

}  // namespace salvor::platform::native
