// The single-instance lock: an flock on a file in the runtime folder.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/linux/native.h"
#include "platform/platform.h"

namespace salvor::platform {

namespace {

class FlockInstanceLock final : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor drops the lock
  }
  FlockInstanceLock(const FlockInstanceLock&) = delete;
  FlockInstanceLock& operator=(const FlockInstanceLock&) = delete;

 private:
  int fd_;
};

// The lock's name becomes one file name: no separators, no NUL, not "." or "..".
std::string LockFileName(std::u16string_view name) {
  std::string out = EncodeUtf8(name);
  for (char& c : out) {
    if (c == '/' || c == '\0' || c == '\\') c = '_';
  }
  if (out.size() > 200) out.resize(200);
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out + ".lock";
}

}  // namespace

std::unique_ptr<InstanceLock> AcquireInstanceLock(std::u16string_view name) {
  const std::u16string folder = RuntimeFolder();
  if (!folder.empty()) {
    const std::string path = ToNativePath(folder) + "/" + LockFileName(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      int r;
      do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (r != 0 && errno == EINTR);
      if (r == 0) return std::make_unique<FlockInstanceLock>(fd);
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return nullptr;  // another instance holds it
    }
  }
  // The lock cannot be taken at all (no runtime folder, a file system without flock):
  // that is no proof of another instance, so the program may run, unguarded.
  return std::make_unique<FlockInstanceLock>(-1);
}

}  // namespace salvor::platform
