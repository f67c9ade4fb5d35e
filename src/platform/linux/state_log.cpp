// Log files in the user's state folder, written only where the folder and the file are
// our own: run as root with another user's HOME, a link planted there must not make us
// append to a file it points at.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/linux/native.h"
#include "platform/platform.h"

namespace salvor::platform {

namespace {

// An open descriptor of our own regular file `name` in `dir`, -1 when there is none to
// trust.
int OpenOwnLog(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  struct stat st;
  // A second hard link would let the file be someone else's by another name.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r answers a pointer that may or may not be the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

bool AppendToStateLog(std::string_view name, std::string_view line, uint64_t limit_bytes) {
  const std::string folder = ToNativePath(UserStateFolder());
  if (folder.empty() || name.empty() || name.find('/') != std::string_view::npos) return false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st;
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(dir);
    return false;
  }
  const std::string file(name);
  int fd = OpenOwnLog(dir, file);
  if (fd >= 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= limit_bytes) {
    // One older generation is kept; what was older goes.
    ::close(fd);
    ::renameat(dir, file.c_str(), dir, (file + ".1").c_str());
    fd = OpenOwnLog(dir, file);
  }
  ::close(dir);
  if (fd < 0) return false;
  bool ok = true;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace salvor::platform
