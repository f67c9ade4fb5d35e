// Device images: creating and writing the image file the user chose, and the file-system
// queries behind the free-space margin.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/platform.h"

namespace salvor::platform {

namespace {

// Wraps one write-only descriptor of an image file; the object owns it and closes it on
// destruction unless Close already did.
class LinuxImageFile : public ImageFile {
 public:
  explicit LinuxImageFile(int fd) : fd_(fd) {}
  ~LinuxImageFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Writes all `bytes` at `offset` with pwrite, so the file position is neither used nor moved; a
  // short write advances pointer and offset and loops, EINTR retries, and any other error or a
  // zero-byte write returns false with part of the data possibly written.
  bool WriteAt(uint64_t offset, const void* data, size_t bytes) override {
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
      const ssize_t n = ::pwrite(fd_, p, bytes, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      bytes -= static_cast<size_t>(n);
    }
    return true;
  }

  // fsync runs before close so that true means the data reached storage; the descriptor is set to
  // -1 even when either call fails, so a second Close returns false and the destructor does not
  // close it again.
  bool Close() override {
    if (fd_ < 0) return false;
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }

 private:
  int fd_;
};

// The regular file `path` opened with `flags`; -1 with `error` for anything else.
int OpenRegular(std::u16string_view path, int flags, int& error) {
  const std::string native = ToNativePath(path);
  if (native.empty()) {
    error = EINVAL;
    return -1;
  }
  // Look before opening: O_TRUNC must never reach a device node.
  struct stat st;
  // A failing lstat (typically a path not made yet) falls through to open, where O_CREAT may make
  // it; only an existing non-regular entry is refused here, a folder with EISDIR and anything
  // else, a symbolic link included, with EINVAL.
  if (::lstat(native.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  // O_NOFOLLOW makes open fail with ELOOP if a symbolic link took the name after lstat; mode 0644
  // applies only when O_CREAT makes a new file.
  const int fd = ::open(native.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  // Checks the opened descriptor itself, which also covers an entry swapped between lstat and
  // open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = EINVAL;
    ::close(fd);
    return -1;
  }
  error = 0;
  return fd;
}

// The st_dev of the file system holding `native`; for a path that does not exist its folder is
// used, e.g. "/mnt/x/a.img" gives "/mnt/x", "/a.img" gives "/" and "a.img" gives ".".
std::optional<dev_t> FileSystemOf(const std::string& native) {
  struct stat st;
  if (::stat(native.c_str(), &st) == 0) return st.st_dev;
  // A file not made yet: its folder.
  const size_t slash = native.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : native.substr(0, slash));
  if (::stat(folder.c_str(), &st) == 0) return st.st_dev;
  return std::nullopt;
}

}  // namespace

// Creates the file, or truncates an existing regular file to zero bytes, and closes it without
// writing anything.
bool CreateEmptyImageFile(std::u16string_view path, int& error) {
  const int fd = OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC, error);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

// Opens an existing regular file without O_CREAT or O_TRUNC, so a missing path fails and existing
// contents stay until WriteAt overwrites them.
std::unique_ptr<ImageFile> OpenImageFile(std::u16string_view path, int& error) {
  const int fd = OpenRegular(path, O_WRONLY, error);
  if (fd < 0) return nullptr;
  return std::make_unique<LinuxImageFile>(fd);
}

// nullopt when either path cannot be converted or neither it nor its folder can be stat'ed;
// otherwise true when both report the same st_dev.
std::optional<bool> OnProgramFileSystem(std::u16string_view path) {
  const std::string native = ToNativePath(path);
  const std::string program = ToNativePath(ProgramFolder());
  if (native.empty() || program.empty()) return std::nullopt;
  const auto a = FileSystemOf(native);
  const auto b = FileSystemOf(program);
  if (!a || !b) return std::nullopt;
  return *a == *b;
}

// Two device nodes of the same type compare by the device they name (st_rdev), so two node files
// for one device match; everything else compares by st_dev and st_ino, so a hard link matches its
// original; stat follows symbolic links.
bool SameFileOrDevice(std::u16string_view a, std::u16string_view b) {
  struct stat sa, sb;
  const std::string na = ToNativePath(a);
  const std::string nb = ToNativePath(b);
  if (na.empty() || nb.empty()) return false;
  if (::stat(na.c_str(), &sa) != 0 || ::stat(nb.c_str(), &sb) != 0) return false;
  if ((S_ISBLK(sa.st_mode) || S_ISCHR(sa.st_mode)) &&
      (sa.st_mode & S_IFMT) == (sb.st_mode & S_IFMT))
    return sa.st_rdev == sb.st_rdev;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes the buffer to a new temporary file and renames it over `path`, so readers see either the
// old contents or the complete new ones; a path ending in '/' is refused with EINVAL.
bool ReplaceFileWhole(std::u16string_view path, const void* data, size_t bytes, int& error) {
  const std::string native = ToNativePath(path);
  if (native.empty() || native.back() == '/') {
    error = EINVAL;
    return false;
  }
  struct stat st;
  // An existing entry that is not a regular file (folder, device, symbolic link) is left alone and
  // reported as EEXIST.
  if (::lstat(native.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = EEXIST;
    return false;
  }
  // The temporary file lies beside the target, so the rename stays on one file system.
  const size_t slash = native.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : native.substr(0, slash + 1);
  // Process id plus a per-process counter give each call its own name, e.g.
  // "dir/.salvor-1234-0.part"; O_EXCL fails rather than reuse a name already present.
  static std::atomic<unsigned> counter{0};
  const std::string temp = folder + ".salvor-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + ".part";
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    error = errno;
    return false;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = bytes;
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write is reported as ENOSPC.
      error = n < 0 ? errno : ENOSPC;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) {
    error = errno;
    ok = false;
  }
  // close always runs, but its error replaces `error` only when nothing earlier failed.
  if (::close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), native.c_str()) != 0) {
    error = errno;
    ok = false;
  }
  // On any failure the temporary file is removed; after a failed rename the target keeps its old
  // contents.
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  error = 0;
  return true;
}

}  // namespace salvor::platform
