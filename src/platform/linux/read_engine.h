// Bounded-wait reads of an open device into memory that belongs to the reader, never to
// the caller: a transfer given up after its time-out may still complete later, and then
// it lands in the reader's own buffer, which stays mapped until the kernel is done with it.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace salvor::platform::native {

// One open device or image, shared by its reader and any reader thread still blocked in
// it, so that the descriptor is closed only when nobody can be using it any more.
struct OpenFile {
  int fd = -1;
  bool stream = false;  // cannot seek (a pipe): read in order, offsets are ignored
  std::atomic<bool> direct{false};
  std::atomic<uint32_t> align{1};  // alignment of offset, length and address for O_DIRECT
  ~OpenFile();
  // Turns unbuffered access off after the file system refused an unbuffered transfer.
  void DropDirect();
};

// Page-aligned anonymous memory, mapped so that it can be leaked on purpose: memory that
// a late transfer may still write into must never return to the heap.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  ~AlignedBuffer();
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  // Grows to at least `bytes`; the contents are not kept. False when out of memory.
  bool Reserve(size_t bytes);
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Gives the mapping up without unmapping it.
  void Leak();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // nullopt: no limit

// Milliseconds left until the deadline, at least 0.
int64_t MillisecondsLeft(const Clock::time_point& deadline);

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): a fact of the process,
// which the kernel may still write into whoever gave the read up.
//
// Transfers given up on whose late completion has not arrived yet (for tests).
extern std::atomic<int> g_abandoned_reads;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

class ReadEngine {
 public:
  virtual ~ReadEngine() = default;
  // Reads up to `length` bytes at `offset` into the engine's buffer and points `data` at
  // them. Returns the byte count (0 at the end) or a negative errno; -ETIMEDOUT when the
  // deadline passed. `data` stays valid until the next call.
  virtual int64_t Transfer(uint64_t offset, size_t length, const Deadline& deadline,
                           const uint8_t*& data) = 0;
  virtual bool UsesIoUring() const = 0;
  // Tests: reads whose aligned start is `offset` read from `fd` (a FIFO that stays
  // silent) instead, as a read the device never answers would; fd -1 turns this off.
  // Only io_uring reads can be hung this way.
  virtual void SimulateHangAt(uint64_t /*offset*/, int /*fd*/) {}

  // Reads the engine can keep in flight at once through Start and Finish; 1 when it
  // reads only through Transfer.
  virtual size_t MaxInFlight() const { return 1; }
  // Starts a read as Transfer does, into a buffer of its own, without waiting for it.
  // Returns a ticket (>= 0) for Finish or Drop, or a negative errno.
  virtual int64_t Start(uint64_t /*offset*/, size_t /*length*/, const Deadline& /*deadline*/) {
    return -ENOSYS;
  }
  // Waits for a started read and answers as Transfer; `completed` gets the moment its
  // completion was seen. `data` stays valid until the next Start or Transfer.
  virtual int64_t Finish(int64_t /*ticket*/, const uint8_t*& /*data*/,
                         Clock::time_point& /*completed*/) {
    return -ENOSYS;
  }
  // Gives up on started reads: they are cancelled, and a read that does not come back
  // soon keeps its buffer set aside until it does.
  virtual void Drop(const int64_t* /*tickets*/, size_t /*count*/) {}
};

// nullptr when io_uring is refused here (seccomp, containers, old kernels). Tests turn
// `link_timeout` off to make reads behave as reads already handed to a disk, which no
// cancellation can call back.
std::unique_ptr<ReadEngine> MakeUringEngine(std::shared_ptr<OpenFile> file,
                                            bool link_timeout = true);
std::unique_ptr<ReadEngine> MakeThreadEngine(std::shared_ptr<OpenFile> file);

}  // namespace salvor::platform::native
