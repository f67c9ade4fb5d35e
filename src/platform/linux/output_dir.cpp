// Output folders for recovered files: creation relative to open folder descriptors,
// never through a symbolic link; ownership for the user behind sudo or pkexec; the
// storage under a folder for the "not onto the scanned disk" check; free space; and the
// desktop opener.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/linux/native.h"
#include "platform/platform.h"

namespace salvor::platform {

namespace {

namespace fs = std::filesystem;

// A single path component that the system takes literally: no separator, no NUL, and not
// one of the two names that step elsewhere.
std::optional<std::string> ComponentArg(std::u16string_view name) {
  if (name.empty()) return std::nullopt;
  for (char16_t c : name)
    if (c == u'/' || c == 0) return std::nullopt;
  std::string native = ToNativePath(name);
  // Checked again after conversion, since the native bytes are what reach openat and the like; an
  // empty conversion result also fails.
  if (native.empty() || native == "." || native == ".." || native.find('/') != std::string::npos ||
      native.find('\0') != std::string::npos)
    return std::nullopt;
  return native;
}

// Decimal id from an environment value: null, empty, any non-digit (a sign or a space too) or a
// value above 0xFFFFFFFE gives nullopt; the check after each digit keeps the 64-bit sum from
// overflowing.
std::optional<uint32_t> ParseId(const char* text) {
  if (!text || !*text) return std::nullopt;
  uint64_t value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    if (value > 0xFFFFFFFEu) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Hands entry `name` under `dir_fd` to `owner` without following a symbolic link; with no owner
// nothing happens.
void GiveTo(int dir_fd, const char* name, const std::optional<FileOwner>& owner) {
  if (!owner) return;
  // Best effort: a file system without owners (vfat, exfat) refuses, which is harmless.
  [[maybe_unused]] const int rc =
      ::fchownat(dir_fd, name, owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW);
}

// Owns the descriptor of a newly created output file; writes go to the current position, and the
// errno of the latest failure is kept for LastError.
class LinuxOutputFile final : public OutputFile {
 public:
  explicit LinuxOutputFile(int fd) : fd_(fd) {}
  ~LinuxOutputFile() override { Close(); }

  // Loops until every byte is written, retrying on EINTR; a zero-byte write counts as ENOSPC and
  // writing after Close fails with EBADF, while zero bytes on an open file return true.
  bool Write(const void* data, size_t bytes) override {
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0 && fd_ >= 0) {
      const ssize_t n = ::write(fd_, p, bytes);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failed(n < 0 ? errno : ENOSPC);
      p += n;
      bytes -= static_cast<size_t>(n);
    }
    return fd_ >= 0 || Failed(EBADF);
  }

  // Cuts or extends the file to `bytes` and moves the write position there too, so the next Write
  // continues at the new end, e.g. Truncate(0) restarts the file from nothing.
  bool Truncate(uint64_t bytes) override {
    if (fd_ < 0) return Failed(EBADF);
    if (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) return Failed(errno);
    return ::lseek(fd_, static_cast<off_t>(bytes), SEEK_SET) >= 0 || Failed(errno);
  }

  // futimens takes access time first and modification time second; nanoseconds stay zero, so
  // sub-second parts are dropped, and a failure does not set LastError.
  bool SetTimes(int64_t modified_unix_seconds, int64_t accessed_unix_seconds) override {
    if (fd_ < 0) return false;
    struct timespec times[2] = {};
    times[0].tv_sec = static_cast<time_t>(accessed_unix_seconds);
    times[1].tv_sec = static_cast<time_t>(modified_unix_seconds);
    return ::futimens(fd_, times) == 0;
  }

  // The descriptor is marked closed even when close reports an error, so it is never closed twice;
  // EINTR counts as success because Linux releases the descriptor anyway.
  bool Close() override {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 || errno == EINTR || Failed(errno);
  }

  int LastError() const override { return error_; }

 private:
  bool Failed(int error) {
    error_ = error;
    return false;
  }

  int fd_;
  int error_ = 0;
};

// An open folder descriptor with its display path; names below it are resolved by the *at calls
// relative to that descriptor, so renaming or replacing folders higher up the path does not
// redirect later creations, and child folders share the same owner.
class LinuxOutputFolder final : public OutputFolder {
 public:
  LinuxOutputFolder(int fd, std::u16string path, std::optional<FileOwner> owner)
      : fd_(fd), path_(std::move(path)), owner_(owner) {
    // Longest name in bytes the file system allows here; an error or an answer of 4096 or more
    // falls back to 255.
    const long max = ::fpathconf(fd_, _PC_NAME_MAX);
    max_name_ = max > 0 && max < 4096 ? static_cast<uint32_t>(max) : 255;
  }
  ~LinuxOutputFolder() override { ::close(fd_); }

  const std::u16string& Path() const override { return path_; }
  uint32_t MaxNameBytes() const override { return max_name_; }

  // Creates the subfolder or reuses an existing one, with mode 0777 reduced by the umask;
  // ownership is handed over only when this call made the folder, so one already present keeps its
  // owner.
  std::unique_ptr<OutputFolder> MakeFolder(std::u16string_view name, int& error) override {
    const auto native = ComponentArg(name);
    if (!native) {
      error = EINVAL;
      return nullptr;
    }
    bool created = false;
    if (::mkdirat(fd_, native->c_str(), 0777) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      error = errno;
      return nullptr;
    }
    // O_NOFOLLOW: a symbolic link planted under this name is refused (ELOOP), never
    // entered.
    const int fd = ::openat(fd_, native->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
      return nullptr;
    }
    if (created) GiveTo(fd_, native->c_str(), owner_);
    error = 0;
    return std::make_unique<LinuxOutputFolder>(fd, Join(name), owner_);
  }

  // O_EXCL: an existing entry of that name, a symbolic link included, makes the call fail with
  // EEXIST instead of opening or overwriting it.
  std::unique_ptr<OutputFile> CreateFile(std::u16string_view name, int& error) override {
    const auto native = ComponentArg(name);
    if (!native) {
      error = EINVAL;
      return nullptr;
    }
    const int fd = ::openat(fd_, native->c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      error = errno;
      return nullptr;
    }
    // Ownership is changed through the descriptor, so exactly the file just created is affected;
    // failure is ignored as in GiveTo.
    if (owner_) {
      [[maybe_unused]] const int rc = ::fchown(fd, owner_->uid, owner_->gid);
    }
    error = 0;
    return std::make_unique<LinuxOutputFile>(fd);
  }

  // Any entry counts, a dangling symbolic link too, since fstatat does not follow it; an invalid
  // name gives false.
  bool Exists(std::u16string_view name) override {
    const auto native = ComponentArg(name);
    if (!native) return false;
    struct stat st {};
    return ::fstatat(fd_, native->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Renames within this folder without replacing an existing target; with RENAME_NOREPLACE the
  // kernel does the check and the rename as one step.
  bool RenameFile(std::u16string_view from, std::u16string_view to, int& error) override {
    const auto native_from = ComponentArg(from);
    const auto native_to = ComponentArg(to);
    if (!native_from || !native_to) {
      error = EINVAL;
      return false;
    }
    if (::renameat2(fd_, native_from->c_str(), fd_, native_to->c_str(), RENAME_NOREPLACE) == 0) {
      error = 0;
      return true;
    }
    error = errno;
    // EINVAL or ENOSYS is taken to mean the flag is unsupported; every other error, EEXIST
    // included, is final.
    if (error != EINVAL && error != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE (vfat, exfat, some FUSE drivers): look first.
    // Only this program writes below the output folder, so the gap does not matter.
    struct stat st {};
    if (::fstatat(fd_, native_to->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      error = EEXIST;
      return false;
    }
    if (::renameat(fd_, native_from->c_str(), fd_, native_to->c_str()) != 0) {
      error = errno;
      return false;
    }
    error = 0;
    return true;
  }

  // Flag 0 makes unlinkat remove files only, never folders.
  bool RemoveFile(std::u16string_view name) override {
    const auto native = ComponentArg(name);
    if (!native) return false;
    return ::unlinkat(fd_, native->c_str(), 0) == 0;
  }

 private:
  // e.g. path "/out" and name "a.txt" give "/out/a.txt"; a path already ending in '/' gets no
  // second one.
  std::u16string Join(std::u16string_view name) const {
    std::u16string joined = path_;
    if (joined.empty() || joined.back() != u'/') joined += u'/';
    joined += name;
    return joined;
  }

  int fd_;
  std::u16string path_;
  std::optional<FileOwner> owner_;
  uint32_t max_name_ = 255;
};

// ---- Storage under a path ---------------------------------------------------------------

std::string ReadFirstLine(const fs::path& file) {
  // A missing or unreadable file gives an empty string.
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Leading decimal digits of the first line, e.g. "2048\n" gives 2048; no digits or no file gives
// 0.
uint64_t ReadNumber(const fs::path& file) {
  const std::string text = ReadFirstLine(file);
  uint64_t value = 0;
  bool any = false;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    any = true;
  }
  return any ? value : 0;
}

// Resolves the /sys/dev/block/MAJOR:MINOR link to the kernel's block name, e.g. 8:1 to "sda1"; an
// unknown number gives "".
std::string BlockNameOf(dev_t device) {
  std::error_code ec;
  const fs::path real =
      fs::canonical(fs::path("/sys/dev/block") /
                        (std::to_string(major(device)) + ":" + std::to_string(minor(device))),
                    ec);
  return ec ? std::string() : real.filename().string();
}

// The spans of block device `name`, following partitions to their disk and device-mapper
// and md devices to their members. A loop device is a disk of its own: what is written
// beside its backing file cannot change the file.
void SpansOfBlock(const std::string& name, int depth, std::vector<StorageSpan>& out) {
  // The depth limit stops endless recursion should the sysfs links form a cycle.
  if (name.empty() || depth > 8) return;
  const fs::path sys = fs::path("/sys/class/block") / name;
  std::error_code ec;
  // For a partition the parent folder of its resolved sysfs path is the disk; start and size are
  // read in 512-byte sectors as sysfs gives them.
  if (fs::exists(sys / "partition", ec)) {
    const fs::path real = fs::canonical(sys, ec);
    if (ec) return;
    StorageSpan span;
    span.disk = real.parent_path().filename().string();
    span.start = ReadNumber(sys / "start");
    span.sectors = ReadNumber(sys / "size");
    // A partition of a loop or mapped disk lies wherever that disk lies.
    std::vector<StorageSpan> below;
    SpansOfBlock(span.disk, depth + 1, below);
    // The partition is reported as its own span only when its disk resolves to one linear span of
    // itself; otherwise the disk's spans are passed up with linear cleared.
    const bool plain_disk = below.size() == 1 && below[0].disk == span.disk && below[0].linear;
    if (plain_disk) {
      out.push_back(span);
    } else {
      for (auto& b : below) {
        b.linear = false;
        out.push_back(b);
      }
    }
    return;
  }
  // Device-mapper and md devices list their members under "slaves"; a missing folder leaves
  // `members` empty through `ec`.
  std::vector<std::string> members;
  for (const auto& entry : fs::directory_iterator(sys / "slaves", ec))
    members.push_back(entry.path().filename().string());
  if (!members.empty()) {
    for (const auto& member : members) {
      std::vector<StorageSpan> below;
      SpansOfBlock(member, depth + 1, below);
      for (auto& b : below) {
        b.linear = false;
        out.push_back(b);
      }
    }
    return;
  }
  // A disk with neither partition nor members is one span over all its sectors.
  StorageSpan whole;
  whole.disk = name;
  whole.sectors = ReadNumber(sys / "size");
  out.push_back(whole);
}

// The space-separated fields of a /proc/self/mountinfo line (escaped as the kernel
// writes them).
std::vector<std::string> MountInfoFields(const std::string& line) {
  // Runs of spaces separate fields and empty fields are dropped; spaces inside a field stay in the
  // kernel's octal escapes.
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The block device a mount of device number `device` names as its source (btrfs and
// others report an anonymous 0:N number in st_dev).
std::string SourceBlockOf(dev_t device) {
  // Field 2 (from zero) is the mount's MAJOR:MINOR; after the "-" separator come the type and then
  // the source, and only a source under /dev that stats as a block device is used.
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  const std::string numbers = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = MountInfoFields(line);
    if (fields.size() < 3 || fields[2] != numbers) continue;
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash == fields.end() || fields.end() - dash < 3) continue;
    const std::string& source = dash[2];
    if (source.rfind("/dev/", 0) != 0) continue;
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return BlockNameOf(st.st_rdev);
  }
  return {};
}

}  // namespace

// The effective user id is tested, so a setuid-root run counts too.
bool RunningAsAdministrator() {
  return ::geteuid() == 0;
}

// Under sudo, SUDO_UID and SUDO_GID name the invoking user; under pkexec only PKEXEC_UID is read
// and the group comes from the password database, else stays equal to the uid; not running as
// root, a uid of 0 or no usable variable gives nullopt.
std::optional<FileOwner> InvokingUser() {
  if (::geteuid() != 0) return std::nullopt;
  if (auto uid = ParseId(::getenv("SUDO_UID"))) {
    if (*uid == 0) return std::nullopt;
    FileOwner owner{*uid, *uid};
    if (auto gid = ParseId(::getenv("SUDO_GID"))) {
      owner.gid = *gid;
    } else if (const passwd* pw = ::getpwuid(*uid)) {
      owner.gid = pw->pw_gid;
    }
    return owner;
  }
  if (auto uid = ParseId(::getenv("PKEXEC_UID"))) {
    if (*uid == 0) return std::nullopt;
    FileOwner owner{*uid, *uid};
    if (const passwd* pw = ::getpwuid(*uid)) owner.gid = pw->pw_gid;
    return owner;
  }
  return std::nullopt;
}

// The folder itself is opened by path and may be reached through symbolic links; only entries
// below it go through descriptor-relative calls, and `path` is kept as given for display and
// joining.
std::unique_ptr<OutputFolder> OpenOutputFolder(std::u16string_view path,
                                               std::optional<FileOwner> owner, int& error) {
  const auto native = native::PathArg(path);
  if (!native || native->empty()) {
    error = EINVAL;
    return nullptr;
  }
  const int fd = ::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  error = 0;
  return std::make_unique<LinuxOutputFolder>(fd, std::u16string(path), owner);
}

std::unique_ptr<OutputFolder> MakePrivateFolder(std::u16string_view parent,
                                                std::u16string_view prefix,
                                                std::optional<FileOwner> owner, int& error) {
  const auto native_parent = native::PathArg(parent);
  const auto native_prefix = ComponentArg(prefix);
  if (!native_parent || native_parent->empty() || !native_prefix) {
    error = EINVAL;
    return nullptr;
  }
  // e.g. parent "/tmp" and prefix "salvor-" give "/tmp/salvor-XXXXXX", whose last six characters
  // mkdtemp replaces.
  std::string pattern = *native_parent;
  if (pattern.back() != '/') pattern += '/';
  pattern += *native_prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp: mode 0700 and a random name that did not exist before.
  if (!::mkdtemp(buffer.data())) {
    error = errno;
    return nullptr;
  }
  const int fd = ::open(buffer.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  if (owner) {
    [[maybe_unused]] const int rc = ::fchown(fd, owner->uid, owner->gid);
  }
  error = 0;
  return std::make_unique<LinuxOutputFolder>(fd, FromNativePath(buffer.data()), owner);
}

// lstat: a symbolic link exists even when its target does not.
bool PathExists(std::u16string_view path) {
  const auto native = native::PathArg(path);
  struct stat st {};
  return native && ::lstat(native->c_str(), &st) == 0;
}

// A symbolic link to a regular file does not count here.
bool IsRegularFile(std::u16string_view path) {
  const auto native = native::PathArg(path);
  struct stat st {};
  return native && ::lstat(native->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// stat follows links, so a link to a folder counts as a folder.
bool IsFolder(std::u16string_view path) {
  const auto native = native::PathArg(path);
  struct stat st {};
  return native && !native->empty() && ::stat(native->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path already gone counts as removed; anything but a regular file, a symbolic link included, is
// refused with false.
bool RemoveFile(std::u16string_view path) {
  const auto native = native::PathArg(path);
  if (!native) return false;
  struct stat st {};
  if (::lstat(native->c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  return ::unlink(native->c_str()) == 0 || errno == ENOENT;
}

// Compares the target's device and inode with what each /proc/PID/fd entry resolves to; processes
// whose fd folder cannot be read are skipped, so false means only that no visible process has it
// open.
bool FileInUse(std::u16string_view path) {
  const auto native = native::PathArg(path);
  struct stat target {};
  if (!native || ::lstat(native->c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return false;
  // Every open descriptor of every process we may look at, as fuser does. (A lease would
  // answer too, but breaking one sends SIGIO to whoever holds it.)
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", fd_ec)) {
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino)
        return true;
    }
  }
  return false;
}

// 0 when a file can be made in the folder, else the errno; the probe is created exclusively and
// removed at once.
int ProbeFolderWritable(std::u16string_view folder) {
  const auto native = native::PathArg(folder);
  if (!native || native->empty()) return EINVAL;
  const int dir = ::open(native->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  // access() trusts the mode bits; a read-only mount, an ACL or a full inode table only
  // shows when a file is made.
  const std::string probe = ".salvor-probe-" + std::to_string(::getpid());
  const int fd =
      ::openat(dir, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int result = 0;
  if (fd < 0) {
    // An existing probe name is taken as success without creating or removing anything.
    result = errno == EEXIST ? 0 : errno;
  } else {
    ::close(fd);
    ::unlinkat(dir, probe.c_str(), 0);
  }
  ::close(dir);
  return result;
}

// Returns the mount point (field 4), type and source of the mountinfo line whose MAJOR:MINOR
// matches the path's st_dev, each unescaped; nullopt when the path cannot be stat'ed or no line
// matches.
std::optional<PathMount> MountOfPath(std::u16string_view path) {
  const auto native = native::PathArg(path);
  struct stat st {};
  if (!native || native->empty() || ::stat(native->c_str(), &st) != 0) return std::nullopt;
  const std::string numbers =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::optional<PathMount> found;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = MountInfoFields(line);
    if (fields.size() < 5 || fields[2] != numbers) continue;
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (dash == fields.end() || fields.end() - dash < 3) continue;
    // The last mount of that file system wins: it is the one stacked on top.
    found = PathMount{native::UnescapeMountField(fields[4]), native::UnescapeMountField(dash[1]),
                      native::UnescapeMountField(dash[2])};
  }
  return found;
}

// True when `folder` sits on a mount whose source is a regular file with the same device and inode
// as `file`; a source that is not an absolute path is refused.
bool FolderMountedFromFile(std::u16string_view folder, std::u16string_view file) {
  const auto native_file = native::PathArg(file);
  struct stat file_st {};
  if (!native_file || native_file->empty() || ::stat(native_file->c_str(), &file_st) != 0 ||
      !S_ISREG(file_st.st_mode))
    return false;
  const auto mount = MountOfPath(folder);
  if (!mount || mount->source.empty() || mount->source[0] != '/') return false;
  struct stat source_st {};
  return ::stat(mount->source.c_str(), &source_st) == 0 && S_ISREG(source_st.st_mode) &&
         source_st.st_dev == file_st.st_dev && source_st.st_ino == file_st.st_ino;
}

// Bytes available to unprivileged users (f_bavail, without blocks reserved for root) times the
// fragment size, e.g. 1000 blocks of 4096 bytes give 4096000.
std::optional<uint64_t> FreeBytesAt(std::u16string_view path) {
  const auto native = native::PathArg(path);
  struct statvfs st {};
  if (!native || native->empty() || ::statvfs(native->c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// nullopt only when the path cannot be used or stat'ed; a file system whose device cannot be
// traced gives an empty list instead.
std::optional<std::vector<StorageSpan>> FileSystemSpans(std::u16string_view path) {
  const auto native = native::PathArg(path);
  struct stat st {};
  if (!native || native->empty() || ::stat(native->c_str(), &st) != 0) return std::nullopt;
  // Major 0 marks an anonymous device number without a sysfs entry, so the mount's source device
  // is looked up instead.
  std::string name = major(st.st_dev) != 0 ? BlockNameOf(st.st_dev) : std::string();
  if (name.empty()) name = SourceBlockOf(st.st_dev);
  std::vector<StorageSpan> spans;
  SpansOfBlock(name, 0, spans);
  return spans;
}

// A block device gives its own spans; an image file gives one non-linear span per loop device
// backed by that same file; anything else gives an empty list.
std::optional<std::vector<StorageSpan>> DeviceSpans(std::u16string_view device_path) {
  const auto native = native::PathArg(device_path);
  struct stat st {};
  if (!native || native->empty() || ::stat(native->c_str(), &st) != 0) return std::nullopt;
  std::vector<StorageSpan> spans;
  if (S_ISBLK(st.st_mode)) {
    SpansOfBlock(BlockNameOf(st.st_rdev), 0, spans);
    return spans;
  }
  if (!S_ISREG(st.st_mode)) return spans;
  // An image file may be presented by loop devices; their file systems are the image.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename().string();
    // Backing files are compared by device and inode, not by name, so another path to the same
    // file still matches.
    if (name.rfind("loop", 0) != 0) continue;
    const std::string backing = ReadFirstLine(entry.path() / "loop" / "backing_file");
    if (backing.empty()) continue;
    struct stat bst {};
    if (::stat(backing.c_str(), &bst) != 0 || bst.st_dev != st.st_dev || bst.st_ino != st.st_ino)
      continue;
    StorageSpan span;
    span.disk = name;
    span.sectors = ReadNumber(entry.path() / "size");
    span.linear = false;
    spans.push_back(span);
  }
  return spans;
}

// Starts xdg-open on `path` detached, first dropping to the invoking user under sudo or pkexec so
// the desktop program does not run as root; true when the intermediate child exited with status 0.
bool OpenWithDefaultApp(std::u16string_view path) {
  const auto native = native::PathArg(path);
  if (!native || native->empty()) return false;
  // A relative path starting with "-" would read as an option.
  const std::string argument = native->front() == '/' ? *native : "./" + *native;
  // The user and home folder are looked up before forking.
  const std::optional<FileOwner> owner = InvokingUser();
  std::string home;
  if (owner)
    if (const passwd* pw = ::getpwuid(owner->uid)) home = pw->pw_dir;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // The grandchild runs the opener, so that nobody waits for it and no zombie stays.
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    if (owner) {
      // Supplementary groups are cleared and the group set before the user id, because after
      // setuid the process may no longer change them; any failure ends the grandchild with 127
      // rather than running as root.
      if (::setgroups(0, nullptr) != 0 || ::setgid(owner->gid) != 0 || ::setuid(owner->uid) != 0)
        ::_exit(127);
      if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    }
    // The opener's standard streams go to /dev/null so it cannot write into this program's
    // terminal or pipes.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(argument.c_str()),
                          nullptr};
    ::execvp("xdg-open", argv);
    ::_exit(127);
  }
  int status = 0;
  // Only the intermediate child is waited for, and it exits right after its fork, so this does not
  // block on the opener; EINTR restarts the wait.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace salvor::platform
