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

#include "platform/linux/native.h"
#include "platform/linux/read_engine.h"
#include "platform/linux/testing.h"
#include "platform/platform.h"

namespace salvor::platform {

namespace native {

std::atomic<int> g_abandoned_reads{0};
std::atomic<bool> g_uncancellable_reads{false};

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

namespace {

using native::OpenFile;

// Callers may ask for any amount; the reader moves at most this much per transfer so that
// its own buffer stays small.
constexpr size_t kMaxPiece = 1 << 20;
constexpr uint32_t kDirectAlign = 4096;

std::atomic<testing::ReadPath> g_forced_path{testing::ReadPath::kAuto};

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

  bool UsesIoUring() const { return engine_->UsesIoUring(); }
  bool Direct() const { return file_->direct; }

 private:
  std::shared_ptr<OpenFile> file_;
  const mode_t mode_;
  std::mutex lock_;  // one transfer at a time per device: the engine has one buffer
  std::unique_ptr<native::ReadEngine> engine_;
};

bool IoUringDisabledByEnvironment() {
  const char* value = std::getenv("SALVOR_NO_IO_URING");
  return value && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

std::unique_ptr<RawDevice> OpenReal(std::u16string_view path, int& error) {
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
      uint32_t align = kDirectAlign;
      int logical = 0;
      if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKSSZGET, &logical) == 0 &&
          static_cast<uint32_t>(logical) > align && (logical & (logical - 1)) == 0) {
        align = static_cast<uint32_t>(logical);
      }
      file->align = align;
      file->direct = true;
    }
  }
  std::unique_ptr<native::ReadEngine> engine;
  const testing::ReadPath forced = g_forced_path.load();
  if (forced != testing::ReadPath::kThread &&
      (forced == testing::ReadPath::kIoUring || !IoUringDisabledByEnvironment())) {
    engine = native::MakeUringEngine(file);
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
  return OpenReal(path, error);
}

void SetRawDeviceOpener(RawDeviceOpener opener) {
  std::lock_guard<std::mutex> guard(OpenerLock());
  Opener() = std::move(opener);
}

namespace testing {

void ForceReadPath(ReadPath path) {
  g_forced_path = path;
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

void SimulateUncancellableReads(bool on) {
  native::g_uncancellable_reads = on;
}

}  // namespace testing

}  // namespace salvor::platform
