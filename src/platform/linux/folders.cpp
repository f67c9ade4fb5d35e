// The program's, the user's and the session's folders.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/native.h"
#include "platform/platform.h"

namespace salvor::platform {

namespace native {

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace native

namespace {

// An XDG base folder: the variable when it holds an absolute path (relative ones are
// to be ignored), else the default below home.
std::string XdgBase(const char* variable, const char* home_relative) {
  const char* value = std::getenv(variable);
  if (value && value[0] == '/') return value;
  const std::string home = native::HomeFolder();
  if (home.empty()) return {};
  return home + "/" + home_relative;
}

std::u16string OwnFolder(const char* variable, const char* home_relative) {
  const std::string base = XdgBase(variable, home_relative);
  if (base.empty()) return {};
  const std::string folder = base + "/salvor";
  native::MakeFolders(folder);
  return FromNativePath(folder);
}

// A folder only we may enter: a real directory (not a link), ours, closed to others.
bool PrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::u16string ProgramFolder() {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  std::string path(buffer.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  path.resize(slash == 0 ? 1 : slash);
  return FromNativePath(path);
}

std::u16string DesktopFolder() {
  const std::string home = native::HomeFolder();
  const std::string config = XdgBase("XDG_CONFIG_HOME", ".config");
  // user-dirs.dirs holds shell assignments such as XDG_DESKTOP_DIR="$HOME/Desktop".
  std::ifstream dirs(config + "/user-dirs.dirs");
  std::string line;
  while (!config.empty() && std::getline(dirs, line)) {
    const std::string key = "XDG_DESKTOP_DIR=";
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0 && !home.empty()) {
      value = home + value.substr(5);
    }
    if (!value.empty() && value[0] == '/') return FromNativePath(value);
  }
  if (home.empty()) return {};
  return FromNativePath(home + "/Desktop");
}

std::u16string UserDataFolder() {
  return OwnFolder("XDG_DATA_HOME", ".local/share");
}
std::u16string UserStateFolder() {
  return OwnFolder("XDG_STATE_HOME", ".local/state");
}
std::u16string UserConfigFolder() {
  return OwnFolder("XDG_CONFIG_HOME", ".config");
}
std::u16string UserCacheFolder() {
  return OwnFolder("XDG_CACHE_HOME", ".cache");
}

std::u16string RuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    struct stat st;
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return FromNativePath(runtime);
  }
  // /tmp is shared with every user: the folder must be ours and nobody else's, or another
  // user could plant a link there or hold our lock.
  const std::string fallback = "/tmp/salvor-" + std::to_string(::geteuid());
  if (PrivateFolder(fallback)) return FromNativePath(fallback);
  // Someone else holds that name; a folder below the user's cache is private too.
  const std::string base = XdgBase("XDG_CACHE_HOME", ".cache");
  if (base.empty()) return {};
  const std::string own = base + "/salvor/run";
  native::MakeFolders(own);
  return FromNativePath(own);
}

bool FolderIsWritable(std::u16string_view folder) {
  const std::optional<std::string> path = native::PathArg(folder);
  if (!path || path->empty() || ::access(path->c_str(), W_OK) != 0) return false;
  // access() trusts the mode bits; a read-only mount or an ACL only shows when we try.
  static std::atomic<unsigned> counter{0};
  const std::string probe = *path + "/.salvor-probe-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace salvor::platform
