// Linux implementation of the platform interface (first pieces; the rest follows).
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace salvor::platform {

namespace {

// Each byte becomes one char16_t of the same value (0 to 255), so multi-byte UTF-8 yields several
// code units rather than decoded characters.
std::u16string Widen(std::string_view s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}

}  // namespace

std::string ToNativePath(std::u16string_view path) {
  std::string out;
  // Keeps the low 8 bits of each code unit, so ToNativePath(FromNativePath(s)) gives back s for
  // any byte string.
  for (char16_t c : path) out.push_back(static_cast<char>(c));
  return out;
}

std::u16string FromNativePath(std::string_view path) { return Widen(path); }

std::u16string UserStateFolder() {
  const char* home = std::getenv("HOME");
  // Without HOME the folder goes under /tmp; mkdir creates only the last component, so its parents
  // must already exist.
  std::string dir = std::string(home ? home : "/tmp") + "/.local/state/salvor";
  ::mkdir(dir.c_str(), 0700);
  return Widen(dir);
}

// Wall-clock seconds since the Unix epoch; unlike steady_clock, this can jump when the system time
// is set.
int64_t NowUtcSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace salvor::platform
