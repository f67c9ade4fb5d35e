// Block devices, mounted volumes and USB storage arrival on Linux: sysfs for the device
// tree, udev for vendor, model and bus, libblkid for what a volume holds.
#include <blkid/blkid.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/native.h"
#include "platform/platform.h"

namespace salvor::platform {

namespace {

namespace fs = std::filesystem;

// Returns the first line without its newline. It gives "" when the file cannot be opened or is
// empty, so callers treat "" as absent.
std::string ReadFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

// Parses only the leading decimal digits, so "512\n" or "512 kB" give 512 and text starting with a
// non-digit gives 0. A value too large for 64 bits saturates to UINT64_MAX instead of wrapping.
uint64_t ReadNumber(const fs::path& file) {
  const std::string text = ReadFirstLine(file);
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks, before multiplying, that value * 10 + digit still fits. For example,
    // 1844674407370955161 followed by 6 saturates, while followed by 5 it gives exactly
    // UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

bool AllDigits(std::string_view s) {
  // The empty string counts as not all digits, so bare names like "loop" or "mmcblk" are rejected
  // by IsWholeDiskName.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the shorter length, so a string shorter than the prefix simply compares
  // unequal.
  return s.substr(0, prefix.size()) == prefix;
}

// Whole-disk names we list; partitions, zram, dm and the mmc boot areas are left out.
bool IsWholeDiskName(const std::string& name) {
  // Requires at least one character after the prefix and only lowercase letters there. "sda" and
  // "sdab" pass; "sda1" fails on the digit.
  auto letters_only = [&](size_t from) {
    if (name.size() <= from) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(from), name.end(),
                       [](char c) { return c >= 'a' && c <= 'z'; });
  };
  if (StartsWith(name, "sd")) return letters_only(2);
  if (StartsWith(name, "vd")) return letters_only(2);
  if (StartsWith(name, "hd")) return letters_only(2);
  if (StartsWith(name, "xvd")) return letters_only(3);
  // "mmcblk0" passes, while "mmcblk0p1" and "mmcblk0boot0" fail because the rest is not purely
  // digits.
  if (StartsWith(name, "mmcblk")) return AllDigits(std::string_view(name).substr(6));
  if (StartsWith(name, "loop")) return AllDigits(std::string_view(name).substr(4));
  // Takes the first 'n' after "nvme" as the separator. "nvme0n1" splits into "0" and "1" and
  // passes, "nvme0n1p2" leaves "1p2" and fails, and "nvme0" has no 'n' and fails.
  if (StartsWith(name, "nvme")) {
    const std::string_view rest = std::string_view(name).substr(4);
    const size_t n = rest.find('n');
    return n != std::string_view::npos && AllDigits(rest.substr(0, n)) &&
           AllDigits(rest.substr(n + 1));
  }
  return false;
}

// Name order with digit runs compared by value.
bool NaturalLess(const std::string& a, const std::string& b) {
  // i and j advance separately because equal numbers with different leading zeros, such as "07"
  // and "7", span different lengths.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      std::string_view na(a.data() + i, ie - i), nb(b.data() + j, je - j);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      // After stripping leading zeros, a shorter digit run is a smaller number, so "loop2" sorts
      // before "loop10". A run of only zeros keeps one "0" and compares as zero.
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ie;
      j = je;
    } else {
      // Outside digit runs, characters compare by char value, so "sdaa" sorts before "sdb".
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // When one name is a prefix of the other, the one with less left over comes first, e.g. "sd"
  // before "sda". Equal names return false, as a strict ordering needs.
  return a.size() - i < b.size() - j;
}

}  // namespace

// Decodes the octal escapes (\040 and friends) of /proc/self/mountinfo fields.
std::string native::UnescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs a backslash and three more characters, and the first digit is limited to 0-3
    // so the value fits a byte. For example, "a\040b" yields "a", byte 32, "b". A short or
    // non-octal escape is copied literally.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

namespace {

// Splits on spaces, collapsing runs and dropping leading or trailing ones, so no field is empty.
// The views point into line, which must outlive them.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Keeps one udev context for the process; udev_new may fail where /run/udev is absent,
// and every query then falls back to sysfs.
struct Udev {
  // Null when udev_new fails; DescribeDisk accepts a null context and then reads sysfs only.
  udev* handle = udev_new();
  ~Udev() {
    if (handle) udev_unref(handle);
  }
};

std::string UdevProperty(udev_device* device, const char* key) {
  if (!device) return {};
  const char* value = udev_device_get_property_value(device, key);
  return value ? std::string(value) : std::string();
}

// The *_ENC properties keep the device's own spacing as \xNN escapes, where the plain
// ones turn spaces into underscores.
std::string UdevEncodedProperty(udev_device* device, const char* key) {
  const std::string encoded = UdevProperty(device, (std::string(key) + "_ENC").c_str());
  // Without the encoded form, the plain property is used as is.
  if (encoded.empty()) return UdevProperty(device, key);
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    // Each \xNN with two hex digits becomes one byte, e.g. "Foo\x20Bar" becomes "Foo Bar". A
    // malformed escape is copied unchanged.
    if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(encoded[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(encoded[i + 3]))) {
      out.push_back(static_cast<char>(std::strtol(encoded.substr(i + 2, 2).c_str(), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

bool SysfsPathIsUsb(const fs::path& sysfs) {
  std::error_code ec;
  // The sysfs entry is a link into the device tree; a "/usb" component on the resolved path marks
  // a disk attached through USB. A failed resolve counts as not USB.
  const fs::path real = fs::canonical(sysfs, ec);
  return !ec && real.string().find("/usb") != std::string::npos;
}

BlockDisk DescribeDisk(udev* context, const std::string& name) {
  const fs::path sys = fs::path("/sys/block") / name;
  BlockDisk disk;
  disk.name = name;
  disk.device_path = "/dev/" + name;
  const uint64_t sectors = ReadNumber(sys / "size");
  // sysfs counts 512-byte units. A count that would overflow when scaled, including UINT64_MAX
  // saturated by ReadNumber, is reported as 0 bytes.
  disk.bytes = sectors > UINT64_MAX / 512 ? 0 : sectors * 512;
  udev_device* device =
      context ? udev_device_new_from_subsystem_sysname(context, "block", name.c_str()) : nullptr;
  disk.vendor = UdevEncodedProperty(device, "ID_VENDOR");
  disk.model = UdevEncodedProperty(device, "ID_MODEL");
  disk.bus = UdevProperty(device, "ID_BUS");
  // The property strings are already copied into disk, so the device can be released before the
  // sysfs fallbacks run.
  if (device) udev_device_unref(device);
  if (disk.vendor.empty()) disk.vendor = ReadFirstLine(sys / "device" / "vendor");
  if (disk.model.empty()) disk.model = ReadFirstLine(sys / "device" / "model");
  // True when udev says usb or the sysfs path runs through USB, which also covers a null udev
  // context.
  disk.usb = disk.bus == "usb" || SysfsPathIsUsb(sys);
  // The bus is guessed only when udev gave none, and only for USB, NVMe and MMC names; other disks
  // keep an empty bus.
  if (disk.bus.empty()) {
    if (disk.usb)
      disk.bus = "usb";
    else if (StartsWith(name, "nvme"))
      disk.bus = "nvme";
    else if (StartsWith(name, "mmcblk"))
      disk.bus = "mmc";
  }
  disk.trim = ReadNumber(sys / "queue" / "discard_max_bytes") > 0;
  // A USB disk counts as removable even when its removable flag reads 0.
  disk.removable = ReadNumber(sys / "removable") == 1 || disk.usb;
  if (StartsWith(name, "loop")) disk.backing_file = ReadFirstLine(sys / "loop" / "backing_file");
  return disk;
}

// The sysfs name ("sdb1") of a block device number written "major:minor", "" when it is
// not one.
std::string BlockNameOf(const std::string& numbers) {
  std::error_code ec;
  // /sys/dev/block/8:17 links to the device's folder, so the last component of the resolved path
  // is its name, e.g. "sda1". A number with no entry fails to resolve and gives "".
  const fs::path real = fs::canonical(fs::path("/sys/dev/block") / numbers, ec);
  if (ec) return {};
  return real.filename().string();
}

std::string BlockNameOfSource(const std::string& source) {
  // Only device nodes under /dev are followed; sources such as "tmpfs" give "".
  if (!StartsWith(source, "/dev/")) return {};
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  return BlockNameOf(std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
}

void FillPlacement(MountedVolume& volume) {
  const fs::path sys = fs::path("/sys/class/block") / volume.name;
  volume.size_sectors = ReadNumber(sys / "size");
  std::error_code ec;
  // Only partitions have a "partition" entry, and their resolved folder sits inside the whole
  // disk's folder, so ".../sda/sda1" gives "sda". A whole-disk mount leaves start_sector
  // untouched.
  if (fs::exists(sys / "partition", ec)) {
    volume.start_sector = ReadNumber(sys / "start");
    const fs::path real = fs::canonical(sys, ec);
    volume.disk_name = ec ? std::string() : real.parent_path().filename().string();
  } else {
    volume.disk_name = volume.name;
  }
  // When disk_name is "", this is /sys/block itself; the removable read fails and removable ends
  // false.
  const fs::path disk_sys = fs::path("/sys/block") / volume.disk_name;
  volume.removable = ReadNumber(disk_sys / "removable") == 1 || SysfsPathIsUsb(disk_sys);
}

// The next event of the monitor when it is a USB storage arrival or removal.
std::optional<DeviceEvent> ReceiveUsbEvent(udev_monitor* monitor) {
  // Receiving consumes the event even when it is then discarded, so a non-USB or "change" event is
  // not seen again.
  udev_device* device = udev_monitor_receive_device(monitor);
  if (!device) return std::nullopt;
  const char* action = udev_device_get_action(device);
  const char* node = udev_device_get_devnode(device);
  const char* devpath = udev_device_get_devpath(device);
  const bool usb = UdevProperty(device, "ID_BUS") == "usb" ||
                   (devpath && std::string_view(devpath).find("/usb") != std::string::npos);
  const std::string act = action ? action : "";
  std::optional<DeviceEvent> event;
  if (usb && (act == "add" || act == "remove"))
    event = DeviceEvent{act == "add", node ? std::string(node) : std::string()};
  // Released on every path; the action and node were copied into strings before this.
  udev_device_unref(device);
  return event;
}

// The block-disk monitor, receiving.
udev_monitor* OpenDiskMonitor(udev* context) {
  // The "udev" source delivers events after udev has processed them, so ID_BUS is set. The devtype
  // filter limits events to whole disks, so partitions raise none.
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
  if (!monitor) return nullptr;
  // On setup failure only the monitor is released; the caller still owns and must release the
  // context.
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", "disk") < 0 ||
      udev_monitor_enable_receiving(monitor) < 0) {
    udev_monitor_unref(monitor);
    return nullptr;
  }
  return monitor;
}

// Owns both handles and releases them together. The caller watches Fd() in its own loop and calls
// TakeEvents when it is readable.
class UdevEventSource final : public DeviceEventSource {
 public:
  UdevEventSource(udev* context, udev_monitor* monitor) : context_(context), monitor_(monitor) {}
  ~UdevEventSource() override {
    udev_monitor_unref(monitor_);
    udev_unref(context_);
  }
  int Fd() const override { return udev_monitor_get_fd(monitor_); }
  std::vector<DeviceEvent> TakeEvents() override {
    std::vector<DeviceEvent> events;
    // Bounded, so that a flood of events cannot keep the caller's loop here.
    for (int i = 0; i < 256; ++i) {
      pollfd fd{Fd(), POLLIN, 0};
      // A zero timeout makes this a non-blocking drain that stops once nothing is pending. The
      // result can be empty even when Fd() was readable, since non-USB events are dropped.
      if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) break;
      if (auto event = ReceiveUsbEvent(monitor_)) events.push_back(std::move(*event));
    }
    return events;
  }

 private:
  udev* context_;
  udev_monitor* monitor_;
};

class UdevMonitor final : public DeviceMonitor {
 public:
  UdevMonitor(udev* context, udev_monitor* monitor, int stop_fd, DeviceChangeCallback callback)
      : context_(context), monitor_(monitor), stop_fd_(stop_fd), callback_(std::move(callback)) {
    // thread_ is declared last, so every member Run reads is initialized before the thread starts
    // here.
    thread_ = std::thread([this] { Run(); });
  }
  ~UdevMonitor() override {
    // One write to the eventfd wakes the poll in Run. The join must precede closing the fd and
    // releasing the monitor, which the thread uses until it returns.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    udev_monitor_unref(monitor_);
    udev_unref(context_);
  }

 private:
  // The callback runs on this thread, not on the thread that created the monitor.
  void Run() {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      // A signal interruption retries; any other poll error ends the thread silently and no
      // further events arrive.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop fd is checked first, so shutdown wins even while device events are pending.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      if (auto event = ReceiveUsbEvent(monitor_)) callback_(event->arrived, event->device_path);
    }
  }

  udev* context_;
  udev_monitor* monitor_;
  int stop_fd_;
  DeviceChangeCallback callback_;
  std::thread thread_;
};

}  // namespace

std::vector<BlockDisk> ListBlockDisks() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename().string();
    if (!IsWholeDiskName(name)) continue;
    // An unused loop device has no backing file and nothing to read.
    if (StartsWith(name, "loop") && ReadFirstLine(entry.path() / "loop" / "backing_file").empty())
      continue;
    names.push_back(name);
  }
  // Natural order lists "loop2" before "loop10" and "nvme2n1" before "nvme10n1".
  std::sort(names.begin(), names.end(), NaturalLess);
  // One udev context serves every disk and is released when this function returns.
  Udev context;
  std::vector<BlockDisk> disks;
  disks.reserve(names.size());
  for (const auto& name : names) disks.push_back(DescribeDisk(context.handle, name));
  return disks;
}

std::vector<MountedVolume> ListMountedVolumes() {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<MountedVolume> volumes;
  // index_of keeps each block device to one entry. own_root_of records whether its stored mount
  // point mounts the filesystem's root.
  std::map<std::string, size_t> index_of;  // block name -> position in volumes
  std::map<std::string, bool> own_root_of;
  std::string line;
  while (std::getline(in, line)) {
    const auto fields = SplitSpaces(line);
    // id parent maj:min root mount-point options [optional...] - fstype source superopts
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Needs fields up to the mount point before the separator, and fstype and source after it;
    // shorter lines are skipped.
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3) continue;
    const std::string_view numbers = fields[2];
    const size_t colon = numbers.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string maj(numbers.substr(0, colon)), min(numbers.substr(colon + 1));
    if (!AllDigits(maj) || !AllDigits(min)) continue;
    const std::string source = native::UnescapeMountField(dash[2]);
    std::string name;
    // Major 0 is an anonymous device number with no /sys/dev/block entry, so the name comes from
    // the source instead.
    if (maj != "0") name = BlockNameOf(maj + ":" + min);
    if (name.empty()) name = BlockNameOfSource(source);  // btrfs and others report 0:N
    if (name.empty()) continue;
    // Root "/" means the whole filesystem is mounted here, not a subfolder of it.
    const bool own_root = fields[3] == "/";
    const std::string mount_point = native::UnescapeMountField(fields[4]);
    const auto known = index_of.find(name);
    if (known != index_of.end()) {
      // Bind mounts repeat the device; the mount of its own root names it best.
      if (own_root && !own_root_of[name]) {
        volumes[known->second].mount_point = mount_point;
        own_root_of[name] = true;
      }
      continue;
    }
    MountedVolume volume;
    volume.name = name;
    volume.device_path = "/dev/" + name;
    volume.mount_point = mount_point;
    volume.mount_fs = std::string(dash[1]);
    FillPlacement(volume);
    index_of[name] = volumes.size();
    own_root_of[name] = own_root;
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

std::optional<VolumeProbe> ProbeVolume(std::u16string_view device_path) {
  const std::string path = ToNativePath(device_path);
  blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(
      probe, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
  std::optional<VolumeProbe> result;
  // Only a return of 0 fills the result; any other outcome returns nothing.
  if (blkid_do_safeprobe(probe) == 0) {
    auto value = [&](const char* key) {
      const char* data = nullptr;
      size_t length = 0;
      if (blkid_probe_lookup_value(probe, key, &data, &length) != 0 || !data) return std::string();
      std::string text(data, length);
      while (!text.empty() && text.back() == '\0') text.pop_back();  // length counts the NUL
      return text;
    };
    VolumeProbe found;
    found.type = value("TYPE");
    found.version = value("VERSION");
    found.label = value("LABEL");
    found.uuid = value("UUID");
    // FAT and exFAT print the 32-bit serial as XXXX-XXXX, NTFS its 64-bit serial in full;
    // the low 32 bits are the serial the boot sector carries either way.
    std::string digits;
    for (char c : found.uuid)
      if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    // Keeps the last eight hex digits: "1A2B-3C4D" gives 0x1A2B3C4D, and a sixteen-digit serial
    // keeps its low eight. A UUID with no hex digits leaves serial unset.
    if (digits.size() > 8) digits.erase(0, digits.size() - 8);
    if (!digits.empty())
      found.serial = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    // A probe that found no filesystem type returns nothing, even if other values were read.
    if (!found.type.empty()) result = std::move(found);
  }
  // Freed on every path once the probe exists.
  blkid_free_probe(probe);
  return result;
}

std::optional<FileSystemSpace> QueryFileSystemSpace(std::u16string_view mount_point) {
  const std::string path = ToNativePath(mount_point);
  struct statvfs st {};
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  FileSystemSpace space;
  space.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  // f_bfree includes blocks reserved for the superuser, so free_bytes can exceed what an ordinary
  // user can write.
  space.free_bytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
  return space;
}

std::unique_ptr<DeviceMonitor> StartUsbStorageMonitor(DeviceChangeCallback callback) {
  udev* context = udev_new();
  if (!context) return nullptr;
  udev_monitor* monitor = OpenDiskMonitor(context);
  // The eventfd is created only when the monitor opened, so one failure branch handles both cases.
  const int stop_fd = monitor ? ::eventfd(0, EFD_CLOEXEC) : -1;
  if (stop_fd < 0) {
    if (monitor) udev_monitor_unref(monitor);
    udev_unref(context);
    return nullptr;
  }
  // On success, UdevMonitor owns the context, monitor and eventfd and releases them in its
  // destructor.
  return std::make_unique<UdevMonitor>(context, monitor, stop_fd, std::move(callback));
}

std::unique_ptr<DeviceEventSource> OpenUsbStorageEvents() {
  udev* context = udev_new();
  if (!context) return nullptr;
  udev_monitor* monitor = OpenDiskMonitor(context);
  if (!monitor) {
    udev_unref(context);
    return nullptr;
  }
  return std::make_unique<UdevEventSource>(context, monitor);
}

}  // namespace salvor::platform
