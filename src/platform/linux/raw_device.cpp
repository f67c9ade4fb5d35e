// Raw devices and image files opened read-only, read with a bounded wait.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/linux/native.h"
#include "platform/linux/read_engine.h"
#include "platform/linux/testing.h"
#include "platform/platform.h"

namespace salvor::platform {

namespace native {

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): reads the kernel still owes
// the process
std::atomic<int> g_abandoned_reads{0};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

OpenFile::~OpenFile() {
  if (fd >= 0) ::close(fd);
}

void OpenFile::DropDirect() {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
  direct = false;
  align = 1;
}

AlignedBuffer::~AlignedBuffer() {
  if (data_) ::munmap(data_, size_);
}

bool AlignedBuffer::Reserve(size_t bytes) {
  if (bytes <= size_) return true;
  const size_t page = 4096;
  const size_t size = (bytes + page - 1) / page * page;
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  if (data_) ::munmap(data_, size_);
  data_ = static_cast<uint8_t*>(p);
  size_ = size;
  return true;
}

void AlignedBuffer::Leak() {
  data_ = nullptr;
  size_ = 0;
}

int64_t MillisecondsLeft(const Clock::time_point& deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return std::max<int64_t>(left, 0);
}

}  // namespace native

uint64_t RawDevice::ReadPieces(uint64_t offset, uint32_t piece_bytes, uint64_t total_bytes,
                               void* buffer, TransferWait wait, int& error) {
  error = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  if (piece_bytes == 0) piece_bytes = 1;
  uint64_t done = 0;
  while (done < total_bytes) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece_bytes, total_bytes - done));
    const uint32_t got = Read(offset + done, n, out + done, wait ? wait(n) : 0, error);
    if (got != n) return done + std::min(got, n);
    done += n;
  }
  error = 0;
  return done;
}

namespace {

using native::OpenFile;

// Callers may ask for any amount; the reader moves at most this much per transfer so that
// its own buffer stays small.
constexpr size_t kMaxPiece = 1 << 20;
constexpr size_t kBytesInFlight = 8 << 20;
constexpr uint32_t kDirectAlign = 4096;

std::mutex& OpenerLock() {
  static std::mutex lock;
  return lock;
}
RawDeviceOpener& Opener() {
  static RawDeviceOpener opener;
  return opener;
}

class LinuxRawDevice final : public RawDevice {
 public:
  LinuxRawDevice(std::shared_ptr<OpenFile> file, mode_t mode,
                 std::unique_ptr<native::ReadEngine> engine)
      : file_(std::move(file)), mode_(mode), engine_(std::move(engine)) {}

  uint64_t Length() override {
    const int fd = file_->fd;
    if (S_ISBLK(mode_)) {
      uint64_t bytes = 0;
      if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes != 0) return bytes;
    }
    struct stat st;
    if (S_ISREG(mode_) && ::fstat(fd, &st) == 0 && st.st_size > 0) {
      return static_cast<uint64_t>(st.st_size);
    }
    if (file_->stream) return 0;
    // pread ignores the file position, so moving it disturbs no reader.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
  }

  uint32_t Read(uint64_t offset, uint32_t bytes, void* buffer, uint32_t timeout_ms,
                int& error) override {
    error = 0;
    if (bytes == 0) return 0;
    if (!buffer || offset > static_cast<uint64_t>(INT64_MAX) - bytes) {
      error = EINVAL;
      return 0;
    }
    std::lock_guard<std::mutex> guard(lock_);
    return ReadLocked(offset, bytes, buffer, timeout_ms, error);
  }

  uint64_t ReadPieces(uint64_t offset, uint32_t piece_bytes, uint64_t total_bytes, void* buffer,
                      TransferWait wait, int& error) override {
    // Enough small pieces in flight to keep a fast device busy, but no more than about
    // 8 MiB at once: eight 1 MiB pieces, sixteen of 128 KiB.
    const size_t in_flight =
        std::min(engine_->MaxInFlight(),
                 std::max<size_t>(2, kBytesInFlight / std::max<uint32_t>(piece_bytes, 1)));
    // Pipes deliver in the order they are read: one read at a time for them.
    if (in_flight < 2 || file_->stream || piece_bytes == 0 || piece_bytes > kMaxPiece ||
        total_bytes <= piece_bytes || !buffer ||
        offset > static_cast<uint64_t>(INT64_MAX) - total_bytes) {
      return RawDevice::ReadPieces(offset, piece_bytes, total_bytes, buffer, wait, error);
    }
    error = 0;
    std::lock_guard<std::mutex> guard(lock_);
    auto* out = static_cast<uint8_t*>(buffer);

    struct Piece {
      uint64_t at = 0;  // from `offset`
      uint32_t size = 0;
      uint32_t wait_ms = 0;
      size_t head = 0;     // bytes before `at` in the aligned transfer
      int64_t ticket = 0;  // < 0: the read could not start, with this errno
      native::Clock::time_point started;
    };
    auto start = [&](uint64_t at, uint32_t size) {
      Piece piece;
      piece.at = at;
      piece.size = size;
      piece.wait_ms = wait ? wait(size) : 0;
      // Unbuffered transfers must cover whole aligned blocks, as in Read.
      const uint64_t align = file_->align.load();
      const uint64_t from = (offset + at) / align * align;
      piece.head = static_cast<size_t>(offset + at - from);
      const size_t length = static_cast<size_t>((piece.head + size + align - 1) / align * align);
      piece.started = native::Clock::now();
      native::Deadline deadline;
      if (piece.wait_ms != 0) deadline = piece.started + std::chrono::milliseconds(piece.wait_ms);
      piece.ticket = engine_->Start(from, length, deadline);
      return piece;
    };

    std::vector<Piece> window;  // in request order
    window.reserve(in_flight);
    uint64_t next = 0;  // the first byte not started yet
    uint64_t done = 0;
    std::optional<native::Clock::time_point> previous_done;
    auto give_up_window = [&] {
      std::vector<int64_t> tickets;
      for (const Piece& piece : window) {
        if (piece.ticket >= 0) tickets.push_back(piece.ticket);
      }
      engine_->Drop(tickets.data(), tickets.size());
      window.clear();
    };
    while (done < total_bytes) {
      while (window.size() < in_flight && next < total_bytes) {
        const uint32_t size =
            static_cast<uint32_t>(std::min<uint64_t>(piece_bytes, total_bytes - next));
        window.push_back(start(next, size));
        next += size;
      }
      const Piece piece = window.front();
      window.erase(window.begin());
      const uint8_t* data = nullptr;
      native::Clock::time_point completed;
      const int64_t r =
          piece.ticket < 0 ? piece.ticket : engine_->Finish(piece.ticket, data, completed);
      if (r >= 0 && static_cast<uint64_t>(r) >= piece.head + piece.size) {
        std::memcpy(out + piece.at, data + piece.head, piece.size);
        done += piece.size;
        previous_done = completed;
        continue;
      }
      // This piece is not whole: the reads after it are given up, and they start again
      // only if this one can still be read alone.
      give_up_window();
      next = done + piece.size;
      // A piece that waited in line behind the one before it ran out a wait that was not
      // all its own; unbuffered access refused, or a short answer, are Read's to sort out.
      const bool queued = previous_done && piece.started < *previous_done;
      const bool again =
          (r == -ETIMEDOUT && queued) || (r == -EINVAL && file_->direct) || r >= 0 || r == -EBUSY;
      if (!again) {
        error = static_cast<int>(-r);
        return done;
      }
      const uint32_t got =
          ReadLocked(offset + piece.at, piece.size, out + piece.at, piece.wait_ms, error);
      if (got != piece.size) return done + got;
      done += piece.size;
      previous_done = native::Clock::now();
    }
    return done;
  }

  bool UsesIoUring() const { return engine_->UsesIoUring(); }
  bool Direct() const { return file_->direct; }
  void SimulateHangAt(uint64_t offset, int fd) { engine_->SimulateHangAt(offset, fd); }

 private:
  uint32_t ReadLocked(uint64_t offset, uint32_t bytes, void* buffer, uint32_t timeout_ms,
                      int& error) {
    error = 0;
    native::Deadline deadline;
    if (timeout_ms != 0) {
      deadline = native::Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    bool direct_refused = false;
    while (done < bytes) {
      const size_t piece = std::min<size_t>(bytes - done, kMaxPiece);
      const uint64_t at = offset + done;
      // Unbuffered transfers must cover whole aligned blocks: read the covering range
      // into our buffer and hand out the part that was asked for.
      const uint64_t align = file_->stream ? 1 : file_->align.load();
      const uint64_t start = at / align * align;
      const size_t head = static_cast<size_t>(at - start);
      const size_t length = static_cast<size_t>((head + piece + align - 1) / align * align);
      const uint8_t* data = nullptr;
      const int64_t r = engine_->Transfer(start, length, deadline, data);
      if (r == -EINVAL && file_->direct && !direct_refused) {
        // Some file systems accept O_DIRECT at open but not our alignment; read buffered.
        direct_refused = true;
        file_->DropDirect();
        continue;
      }
      if (r < 0) {
        error = static_cast<int>(-r);
        break;
      }
      const size_t got =
          static_cast<size_t>(r) > head ? std::min(static_cast<size_t>(r) - head, piece) : 0;
      if (got == 0) {
        error = ENODATA;  // the end of the device
        break;
      }
      std::memcpy(out + done, data + head, got);
      done += static_cast<uint32_t>(got);
    }
    return done;
  }

  std::shared_ptr<OpenFile> file_;
  const mode_t mode_;
  std::mutex lock_;  // one caller at a time per device: the engine's buffers are shared
  std::unique_ptr<native::ReadEngine> engine_;
};

bool IoUringDisabledByEnvironment() {
  const char* value = std::getenv("SALVOR_NO_IO_URING");
  return value && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

std::unique_ptr<RawDevice> OpenReal(std::u16string_view path, int& error,
                                    const testing::OpenSettings& settings) {
  error = 0;
  const std::optional<std::string> native = native::PathArg(path);
  if (!native || native->empty()) {
    error = ENOENT;
    return nullptr;
  }
  // Never with write access. O_NONBLOCK only for the open itself, so that a FIFO without
  // a writer cannot stall it; O_NOCTTY so a terminal never becomes ours.
  const int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  auto file = std::make_shared<OpenFile>();
  file->fd = fd;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return nullptr;
  }
  if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
    return nullptr;
  }
  if (S_ISSOCK(st.st_mode)) {
    error = EINVAL;
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = errno;
    return nullptr;
  }
  file->stream = S_ISFIFO(st.st_mode) || (::lseek(fd, 0, SEEK_CUR) < 0 && errno == ESPIPE);
  if ((S_ISBLK(st.st_mode) || S_ISREG(st.st_mode)) && !file->stream) {
    // Unbuffered where the file system allows it (tmpfs and some others refuse with
    // EINVAL): the page cache would otherwise hold a dying disk's sectors and hide errors.
    if (::fcntl(fd, F_SETFL, (flags & ~O_NONBLOCK) | O_DIRECT) == 0) {
      // A disk takes unbuffered reads of its own logical sectors, so that a bad spot can
      // be narrowed down to single sectors; files go by pages.
      uint32_t align = kDirectAlign;
      int logical = 0;
      if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKSSZGET, &logical) == 0 && logical >= 512 &&
          (logical & (logical - 1)) == 0) {
        align = static_cast<uint32_t>(logical);
      }
      file->align = align;
      file->direct = true;
    }
  }
  std::unique_ptr<native::ReadEngine> engine;
  const testing::ReadPath forced = settings.path;
  if (forced != testing::ReadPath::kThread &&
      (forced == testing::ReadPath::kIoUring || !IoUringDisabledByEnvironment())) {
    engine = native::MakeUringEngine(file, !settings.uncancellable);
    if (!engine && forced == testing::ReadPath::kIoUring) {
      error = ENOSYS;
      return nullptr;
    }
  }
  if (!engine) engine = native::MakeThreadEngine(file);
  if (!engine) {
    error = ENOMEM;
    return nullptr;
  }
  return std::make_unique<LinuxRawDevice>(std::move(file), st.st_mode, std::move(engine));
}

}  // namespace

bool IsDeviceGoneError(int error) {
  return error == ENODEV || error == ENXIO || error == ENOENT || error == ESHUTDOWN ||
         error == ENOMEDIUM;
}

std::unique_ptr<RawDevice> OpenRawDevice(std::u16string_view path, int& error) {
  RawDeviceOpener opener;
  {
    std::lock_guard<std::mutex> guard(OpenerLock());
    opener = Opener();
  }
  if (opener) return opener(path, error);
  return OpenReal(path, error, {});
}

void SetRawDeviceOpener(RawDeviceOpener opener) {
  std::lock_guard<std::mutex> guard(OpenerLock());
  Opener() = std::move(opener);
}

namespace testing {

std::unique_ptr<RawDevice> OpenWith(std::u16string_view path, int& error,
                                    const OpenSettings& settings) {
  return OpenReal(path, error, settings);
}

ReadPath ReadPathOf(RawDevice& device) {
  auto* linux_device = dynamic_cast<LinuxRawDevice*>(&device);
  if (!linux_device) return ReadPath::kAuto;
  return linux_device->UsesIoUring() ? ReadPath::kIoUring : ReadPath::kThread;
}

bool ReadsDirect(RawDevice& device) {
  auto* linux_device = dynamic_cast<LinuxRawDevice*>(&device);
  return linux_device && linux_device->Direct();
}

int AbandonedReads() {
  return native::g_abandoned_reads.load();
}

void SimulateHangAt(RawDevice& device, uint64_t offset, int fd) {
  if (auto* linux_device = dynamic_cast<LinuxRawDevice*>(&device))
    linux_device->SimulateHangAt(offset, fd);
}

}  // namespace testing

}  // namespace salvor::platform
