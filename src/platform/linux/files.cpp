// Whole-file reads, file times, threads and sleeping.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/linux/native.h"
#include "platform/platform.h"

namespace salvor::platform {

std::optional<std::vector<uint8_t>> ReadWholeFile(std::u16string_view path) {
  const std::optional<std::string> native = native::PathArg(path);
  if (!native) return std::nullopt;
  // Non-blocking open so that a FIFO at that path cannot stall us; only regular files
  // are read (a device such as /dev/zero would never end).
  const int fd = ::open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<uint8_t> data;
  // The size is a hint only: files under /proc report 0, and a file may grow meanwhile.
  data.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

bool SetFileTimes(std::u16string_view path, int64_t modified_unix_seconds,
                  int64_t accessed_unix_seconds) {
  const std::optional<std::string> native = native::PathArg(path);
  if (!native) return false;
  struct timespec times[2] = {};
  times[0].tv_sec = static_cast<time_t>(accessed_unix_seconds);
  times[1].tv_sec = static_cast<time_t>(modified_unix_seconds);
  return ::utimensat(AT_FDCWD, native->c_str(), times, 0) == 0;
}

uint64_t CurrentThreadId() {
  return static_cast<uint64_t>(::gettid());
}

void SleepMs(uint32_t ms) {
  struct timespec left;
  left.tv_sec = ms / 1000;
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace salvor::platform
