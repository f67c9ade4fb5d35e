// A failing disk for end-to-end tests: mounts a folder holding one read-only file,
// "disk.img", whose bytes are those of an image file, except that every read touching one
// of the chosen sectors fails with EIO, as a disk with bad sectors does.
//
//   salvor-fault-fuse IMAGE MOUNTPOINT BAD [FUSE options...]
//
// BAD lists sector ranges "FIRST-LAST" or single sectors "N", separated by commas, or
// "every:STEP:OFFSET" (one bad sector at OFFSET in every STEP sectors); "" for none. The
// program stays in the foreground until the folder is unmounted (fusermount3 -u).
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kFileName = "/disk.img";
constexpr uint64_t kSector = 512;

struct Range {
  uint64_t first = 0;
  uint64_t last = 0;
};

struct Disk {
  int fd = -1;
  uint64_t length = 0;
  std::vector<Range> bad;
  uint64_t every = 0;  // a bad sector in every `every` sectors, at `offset`; 0 none
  uint64_t offset = 0;
};

Disk g_disk;

bool ParseNumber(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && end && *end == '\0';
}

bool ParseBad(const std::string& spec, Disk& disk) {
  if (spec.rfind("every:", 0) == 0) {
    const std::string rest = spec.substr(6);
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return false;
    return ParseNumber(rest.substr(0, colon), disk.every) &&
           ParseNumber(rest.substr(colon + 1), disk.offset) && disk.every != 0 &&
           disk.offset < disk.every;
  }
  size_t at = 0;
  while (at < spec.size()) {
    size_t comma = spec.find(',', at);
    if (comma == std::string::npos) comma = spec.size();
    const std::string item = spec.substr(at, comma - at);
    const size_t dash = item.find('-');
    Range r;
    if (dash == std::string::npos) {
      if (!ParseNumber(item, r.first)) return false;
      r.last = r.first;
    } else if (!ParseNumber(item.substr(0, dash), r.first) ||
               !ParseNumber(item.substr(dash + 1), r.last) || r.last < r.first) {
      return false;
    }
    disk.bad.push_back(r);
    at = comma + 1;
  }
  return true;
}

// Whether any sector of [first, last] is bad.
bool TouchesBad(uint64_t first, uint64_t last) {
  for (const Range& r : g_disk.bad)
    if (r.first <= last && first <= r.last) return true;
  if (g_disk.every != 0) {
    // The first bad sector at or after `first`.
    const uint64_t base = first - first % g_disk.every + g_disk.offset;
    const uint64_t next = base >= first ? base : base + g_disk.every;
    if (next <= last) return true;
  }
  return false;
}

int DoGetattr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kFileName) == 0) {
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(g_disk.length);
    return 0;
  }
  return -ENOENT;
}

int DoReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
              enum fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kFileName + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int DoOpen(const char* path, struct fuse_file_info* fi) {
  if (std::strcmp(path, kFileName) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  // Every read reaches this program with the caller's own offset and size: no page cache
  // hides a failing sector behind an earlier successful read of its neighbours.
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int DoRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  if (std::strcmp(path, kFileName) != 0) return -ENOENT;
  if (offset < 0) return -EINVAL;
  const uint64_t at = static_cast<uint64_t>(offset);
  if (at >= g_disk.length || size == 0) return 0;
  const uint64_t n = std::min<uint64_t>(size, g_disk.length - at);
  if (TouchesBad(at / kSector, (at + n - 1) / kSector)) return -EIO;
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(g_disk.fd, buf + done, n - done, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int>(done);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IMAGE MOUNTPOINT BAD [FUSE options...]\n", argv[0]);
    return 2;
  }
  g_disk.fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (g_disk.fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  struct stat st;
  if (::fstat(g_disk.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "%s: not a regular file\n", argv[1]);
    return 1;
  }
  g_disk.length = static_cast<uint64_t>(st.st_size);
  if (!ParseBad(argv[3], g_disk)) {
    std::fprintf(stderr, "bad sector list not understood: %s\n", argv[3]);
    return 2;
  }

  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.getattr = DoGetattr;
  ops.readdir = DoReaddir;
  ops.open = DoOpen;
  ops.read = DoRead;

  // argv for fuse: program, mount point, foreground, single-threaded, then the caller's.
  std::vector<char*> args{argv[0],
                          argv[2],
                          const_cast<char*>("-f"),
                          const_cast<char*>("-s"),
                          const_cast<char*>("-o"),
                          const_cast<char*>("ro,default_permissions")};
  for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  const int status = fuse_main(static_cast<int>(args.size() - 1), args.data(), &ops, nullptr);
  ::close(g_disk.fd);
  return status;
}
