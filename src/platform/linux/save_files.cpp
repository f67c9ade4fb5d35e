// The scan-save folder and the file operations the save files need: replacing a file in
// one step, reading without following links, and touching only plain names inside the
// folder.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/native.h"
#include "platform/platform.h"

namespace salvor::platform {

namespace {

// Accepts only a name that can denote an entry directly inside an opened folder: empty, ".", "..",
// any '/' and any NUL are refused, so "a/b" or ".." can never lead elsewhere.
bool PlainName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == u'/' || c == 0) return false;
  return true;
}

// The data folder of the invoking user: when root works for someone through sudo, the
// saves belong in that user's home, not in root's.
std::string DataBase(const std::optional<FileOwner>& owner) {
  // With an owner the environment is not consulted: the home comes from that user's password
  // entry. A missing entry or a home that is not absolute gives "", and then no folder is made.
  if (owner) {
    // getpwuid_r stores the entry's strings in this buffer; an entry that does not fit makes the
    // call fail, which also ends in "".
    std::vector<char> buffer(16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (::getpwuid_r(owner->uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
      return std::string(found->pw_dir) + "/.local/share";
    return {};
  }
  // Without an owner, XDG_DATA_HOME counts only when it is absolute; otherwise the home folder
  // plus "/.local/share" is used, or "" when no home is known.
  const char* value = std::getenv("XDG_DATA_HOME");
  if (value && value[0] == '/') return value;
  const std::string home = native::HomeFolder();
  return home.empty() ? std::string() : home + "/.local/share";
}

// Creates the folders below `base` one by one, each a real folder (not a link) given to
// `owner` when it is new.
bool MakeOwnedFolders(const std::string& base, const std::vector<std::string>& parts,
                      const std::optional<FileOwner>& owner) {
  if (!native::MakeFolders(base)) return false;
  std::string path = base;
  for (const std::string& part : parts) {
    path += "/" + part;
    // Each part is made with mode 0700. An existing one is accepted, but lstat must then show a
    // real folder, so a link or file in its place fails the whole call.
    const bool made = ::mkdir(path.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // Only folders made by this call are given away; an existing folder keeps its owner.
    if (made && owner && ::chown(path.c_str(), owner->uid, owner->gid) != 0) return false;
  }
  return true;
}

// Holds the folder descriptor and the temporary file's descriptor, both owned. Write and Commit
// work through them, and the destructor closes them.
class LinuxReplacingFile final : public ReplacingFile {
 public:
  LinuxReplacingFile(int folder, int fd, std::string temp, std::string name,
                     std::optional<FileOwner> owner)
      : folder_(folder), fd_(fd), temp_(std::move(temp)), name_(std::move(name)), owner_(owner) {}
  ~LinuxReplacingFile() override {
    if (fd_ >= 0) ::close(fd_);
    // Once Commit has renamed the file the temporary name is gone, so it is removed only when not
    // committed. Removal is relative to the folder descriptor, not a path.
    if (!committed_) ::unlinkat(folder_, temp_.c_str(), 0);
    ::close(folder_);
  }
  bool Write(const void* data, size_t bytes) override {
    const auto* p = static_cast<const uint8_t*>(data);
    // Loops over partial writes and retries EINTR. The first failure clears ok_ for good, so later
    // Writes and Commit also fail.
    while (bytes > 0 && ok_) {
      const ssize_t n = ::write(fd_, p, bytes);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes counts as failure so the loop cannot spin forever.
      if (n <= 0) {
        ok_ = false;
        break;
      }
      p += n;
      bytes -= static_cast<size_t>(n);
    }
    return ok_;
  }
  // The order matters: ownership, then fsync of the data, close, rename over the real name, and
  // fsync of the folder. The name never points at unflushed data. A second Commit returns false.
  bool Commit() override {
    if (!ok_ || committed_) return false;
    if (owner_ && ::fchown(fd_, owner_->uid, owner_->gid) != 0) return false;
    if (::fsync(fd_) != 0) return false;
    const int fd = fd_;
    // Cleared before close so the destructor never closes this descriptor again, even when close
    // fails.
    fd_ = -1;
    if (::close(fd) != 0) return false;
    if (::renameat(folder_, temp_.c_str(), folder_, name_.c_str()) != 0) return false;
    committed_ = true;
    ::fsync(folder_);
    return true;
  }

 private:
  int folder_;
  int fd_;
  std::string temp_;
  std::string name_;
  std::optional<FileOwner> owner_;
  bool ok_ = true;
  bool committed_ = false;
};

class LinuxInputFile final : public InputFile {
 public:
  // The size is the one fstat gave at open; later growth of the file is not seen.
  LinuxInputFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~LinuxInputFile() override { ::close(fd_); }
  size_t Read(void* data, size_t bytes) override {
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    // Fills the buffer until the end of the file or an error, retrying EINTR.
    while (done < bytes) {
      const ssize_t n = ::read(fd_, p + done, bytes - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

// Returns a directory descriptor or -1; an empty path is refused. There is no O_NOFOLLOW here, so
// the folder itself may be reached through a link.
int OpenFolder(std::u16string_view folder) {
  const auto path = native::PathArg(folder);
  if (!path || path->empty()) return -1;
  return ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::u16string ScanSaveFolder() {
  const std::optional<FileOwner> owner = InvokingUser();
  const std::string base = DataBase(owner);
  if (base.empty()) return {};
  // The name of each part is fixed, so the result is base + "/salvor/ScanSave" or "" on any
  // failure.
  if (!MakeOwnedFolders(base, {"salvor", "ScanSave"}, owner)) return {};
  return FromNativePath(base + "/salvor/ScanSave");
}

std::unique_ptr<ReplacingFile> CreateReplacingFile(std::u16string_view folder,
                                                   std::u16string_view name) {
  if (!PlainName(name)) return nullptr;
  const auto native_name = native::PathArg(name);
  if (!native_name) return nullptr;
  const int dir = OpenFolder(folder);
  if (dir < 0) return nullptr;
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // A hidden name in the same folder, so the rename stays within one file system. For example,
    // "scan.bin" gives ".scan.bin.tmp482913".
    const std::string temp = "." + *native_name + ".tmp" + std::to_string(random() % 1000000);
    const int fd =
        ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
      return std::make_unique<LinuxReplacingFile>(dir, fd, temp, *native_name, InvokingUser());
    if (errno != EEXIST) break;
  }
  ::close(dir);
  return nullptr;
}

std::unique_ptr<InputFile> OpenInputFile(std::u16string_view path) {
  const auto native = native::PathArg(path);
  if (!native || native->empty()) return nullptr;
  // O_NOFOLLOW refuses a link as the last component, and fstat on the open descriptor then rejects
  // FIFOs, devices and folders.
  const int fd = ::open(native->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<LinuxInputFile>(fd, static_cast<uint64_t>(st.st_size));
}

std::u16string RegularFileInFolder(std::u16string_view folder, std::u16string_view name) {
  if (!PlainName(name)) return {};
  const auto native_name = native::PathArg(name);
  if (!native_name) return {};
  const int dir = OpenFolder(folder);
  if (dir < 0) return {};
  struct stat st;
  // The entry is checked through the folder descriptor without following a link.
  const bool regular =
      ::fstatat(dir, native_name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  ::close(dir);
  if (!regular) return {};
  std::u16string path(folder);
  // The path is built from the folder text as given. For example, "/a" and "x" give "/a/x", while
  // "/a/" and "x" also give "/a/x".
  if (path.empty() || path.back() != u'/') path += u'/';
  return path + std::u16string(name);
}

bool RemoveFileInFolder(std::u16string_view folder, std::u16string_view name) {
  if (!PlainName(name)) return false;
  const auto native_name = native::PathArg(name);
  if (!native_name) return false;
  const int dir = OpenFolder(folder);
  if (dir < 0) return false;
  struct stat st;
  bool removed = false;
  // Only a regular file is unlinked; a link, folder or missing entry leaves removed false.
  if (::fstatat(dir, native_name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    removed = ::unlinkat(dir, native_name->c_str(), 0) == 0;
  ::close(dir);
  return removed;
}

}  // namespace salvor::platform
