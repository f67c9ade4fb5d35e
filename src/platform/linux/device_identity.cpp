// Persistent identity of block devices and image files, so that a reconnect finds the
// same device again whatever /dev name it came back under.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace salvor::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kByIdFolder = "/dev/disk/by-id";

std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}
DeviceIdentityQuery& QueryHook() {
  static DeviceIdentityQuery hook;
  return hook;
}
DeviceLocator& LocateHook() {
  static DeviceLocator hook;
  return hook;
}

std::string ReadFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// The sysfs folder of a block device number, e.g. /sys/dev/block/8:16.
fs::path SysfsOf(dev_t rdev) {
  return fs::path("/sys/dev/block") /
         (std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
}

uint64_t BlockLength(dev_t rdev) {
  const std::string size = ReadFirstLine(SysfsOf(rdev) / "size");
  if (size.empty()) return 0;
  try {
    return std::stoull(size) * 512;  // sysfs counts 512-byte units whatever the device
  } catch (...) {
    return 0;
  }
}

// The by-id links that point at `rdev`, best first: bus-named links (usb-, ata-, nvme-,
// scsi-, mmc-) before the wwn- and nvme-eui forms that some stick firmware repeats.
std::vector<std::string> ByIdNames(dev_t rdev) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kByIdFolder, ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    if (st.st_rdev == rdev) names.push_back(entry.path().filename().string());
  }
  auto rank = [](const std::string& n) {
    return (n.rfind("wwn-", 0) == 0 || n.rfind("nvme-eui", 0) == 0) ? 1 : 0;
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
  });
  return names;
}

std::optional<DeviceIdentity> RealQuery(std::u16string_view path) {
  const std::string native = ToNativePath(path);
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) return std::nullopt;
  DeviceIdentity identity;
  if (S_ISREG(st.st_mode)) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(native, ec);
    identity.id = "file:" + (ec ? native : canonical.string());
    identity.length = static_cast<uint64_t>(st.st_size);
    return identity;
  }
  if (!S_ISBLK(st.st_mode)) return std::nullopt;
  identity.length = BlockLength(st.st_rdev);
  const auto names = ByIdNames(st.st_rdev);
  if (!names.empty()) {
    identity.id = "by-id:" + names.front();
    return identity;
  }
  // Loop devices have no by-id link; their backing file names them.
  const std::string backing = ReadFirstLine(SysfsOf(st.st_rdev) / "loop" / "backing_file");
  if (!backing.empty()) {
    identity.id = "loop:" + backing;
    return identity;
  }
  const std::string serial = ReadFirstLine(SysfsOf(st.st_rdev) / "device" / "serial");
  if (!serial.empty()) identity.id = "serial:" + serial;
  return identity;
}

std::u16string RealLocate(const DeviceIdentity& identity) {
  const std::string& id = identity.id;
  if (id.rfind("file:", 0) == 0) {
    std::error_code ec;
    const std::string file = id.substr(5);
    return fs::is_regular_file(file, ec) ? FromNativePath(file) : std::u16string();
  }
  if (id.rfind("by-id:", 0) == 0) {
    std::error_code ec;
    const fs::path target = fs::canonical(fs::path(kByIdFolder) / id.substr(6), ec);
    return ec ? std::u16string() : FromNativePath(target.string());
  }
  // Loop and serial identities: look through every block device the kernel lists.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/block", ec)) {
    const std::u16string candidate = FromNativePath("/dev/" + entry.path().filename().string());
    const auto found = RealQuery(candidate);
    if (found && found->id == id) return candidate;
  }
  return {};
}

}  // namespace

std::optional<DeviceIdentity> QueryDeviceIdentity(std::u16string_view path) {
  DeviceIdentityQuery hook;
  {
    std::lock_guard<std::mutex> guard(HookLock());
    hook = QueryHook();
  }
  return hook ? hook(path) : RealQuery(path);
}

std::u16string LocateDevice(const DeviceIdentity& identity) {
  DeviceLocator hook;
  {
    std::lock_guard<std::mutex> guard(HookLock());
    hook = LocateHook();
  }
  if (hook) return hook(identity);
  return identity.id.empty() ? std::u16string() : RealLocate(identity);
}

void SetDeviceIdentityHooks(DeviceIdentityQuery query, DeviceLocator locate) {
  std::lock_guard<std::mutex> guard(HookLock());
  QueryHook() = std::move(query);
  LocateHook() = std::move(locate);
}

}  // namespace salvor::platform
