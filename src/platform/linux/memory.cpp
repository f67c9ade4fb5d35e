// Physical memory and the system's description.
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace salvor::platform {

namespace {

// MemTotal and MemAvailable in KiB from /proc/meminfo; false when either is missing.
bool ReadMeminfo(uint64_t& total_kib, uint64_t& available_kib) {
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (!f) return false;
  bool have_total = false;
  bool have_available = false;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long value = 0;
    if (std::sscanf(line, "MemTotal: %llu kB", &value) == 1) {
      total_kib = value;
      have_total = true;
    } else if (std::sscanf(line, "MemAvailable: %llu kB", &value) == 1) {
      available_kib = value;
      have_available = true;
    }
  }
  std::fclose(f);
  return have_total && have_available;
}

}  // namespace

std::optional<MemoryStatus> QueryMemoryStatus() {
  uint64_t total_kib = 0;
  uint64_t available_kib = 0;
  if (ReadMeminfo(total_kib, available_kib)) {
    return MemoryStatus{total_kib / 1024, available_kib / 1024};
  }
  // Old kernels lack MemAvailable: free plus buffer memory is the nearest answer.
  struct sysinfo info;
  if (::sysinfo(&info) != 0) return std::nullopt;
  const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
  const uint64_t mib = 1024 * 1024;
  return MemoryStatus{static_cast<uint64_t>(info.totalram) * unit / mib,
                      (static_cast<uint64_t>(info.freeram) + info.bufferram) * unit / mib};
}

std::string OsDescription() {
  struct utsname name;
  if (::uname(&name) != 0) return "Linux";
  return std::string(name.sysname) + " " + name.release + " " + name.machine;
}

}  // namespace salvor::platform
