/*
 * Resolves where a scan reads from: a saved scan's path or its device, a path classified as image,
 * folder or listed block device, and the disk for the recycle-bin listing. Each resolver that can
 * fail returns an empty optional and writes the text to show into `refusal`. ListRecycleBin
 * dereferences `target.devices`, which TargetAtPath always fills.
 */
#include "app/scan_control.h"

#include <filesystem>
#include <system_error>

#include "base/texts.h"
#include "device/enumeration.h"
#include "platform/platform.h"
#include "scan/recycle_listing.h"

namespace salvor::app {

bool CloneEdition() {
  // Compares the process-wide Version value; Application::Start may replace it with a command-line
  // edition.
  return BaseValue(u"Version") == u"DiskClone";
}

std::optional<std::u16string> SavedScanLocation(const SaveIndexEntry& entry,
                                                std::u16string& refusal) {
  // A saved path marks a folder or image scan; only without one is the entry treated as a device
  // scan.
  if (!entry.target_path.empty()) {
    // A saved path that has gone is refused; there is no fallback to the device lookup.
    if (!platform::PathExists(entry.target_path)) {
      refusal = GetText(u"LoadSSFNoLocal") + u" " + entry.target_path;
      return std::nullopt;
    }
    return entry.target_path;
  }
  // The device path goes over as UTF-8 with 0 as the second field; an empty answer means no
  // connected device matched.
  const std::u16string located =
      platform::LocateDevice({platform::EncodeUtf8(entry.device_path), 0});
  if (located.empty()) {
    refusal = GetText(u"LoadSSFNoDev");
    return std::nullopt;
  }
  return located;
}

namespace {
std::optional<ScanTarget> TargetOfPath(const std::u16string& path, const DeviceLists& devices) {
  std::error_code ec;
  // The non-throwing overload: a path that cannot be examined sets `ec` and gives no target.
  const auto status = std::filesystem::status(platform::ToNativePath(path), ec);
  if (ec) return std::nullopt;
  if (std::filesystem::is_regular_file(status)) return ScanTarget::Image(path);
  if (std::filesystem::is_directory(status)) return ScanTarget::Folder(path);
  // Something that exists but is neither file nor folder is matched by exact path against device
  // list 0. Volumes are searched first, so a path listed as both volume and disk maps to its
  // volume.
  if (std::filesystem::exists(status)) {
    const std::vector<PartInfo> list = devices.DeviceList(0);
    for (PartKind kind : {PartKind::Volume, PartKind::Disk})
      for (const PartInfo& entry : list)
        if (entry.kind == kind && entry.device_path == path) return ScanTarget::Entry(entry);
  }
  return std::nullopt;
}
}  // namespace

std::optional<ScanTarget> TargetAtPath(const std::u16string& path,
                                       const std::shared_ptr<const DeviceLists>& devices,
                                       std::u16string& refusal) {
  // `devices` is dereferenced, so it must not be null.
  std::optional<ScanTarget> target = TargetOfPath(path, *devices);
  if (!target) {
    refusal = GetText(u"PleaseSelScanDev");
    return std::nullopt;
  }
  // Every target made here shares the caller's device lists.
  target->devices = devices;
  return target;
}

std::optional<PartInfo> RecycleBinDisk(const DeviceLists& devices) {
  const std::vector<PartInfo>& disks = devices.disks;
  // Prefers the first disk with both is_usb and trim_enabled at 0. For example, the list [USB,
  // fixed with TRIM, fixed without TRIM] gives the third.
  for (const PartInfo& disk : disks)
    if (disk.is_usb == 0 && disk.trim_enabled == 0) return disk;
  // With no such disk the first listed disk is used, and an empty list gives nothing.
  if (disks.empty()) return std::nullopt;
  return disks.front();
}

bool ListRecycleBin(const ScanTarget& target, ResultSet& results, std::u16string& refusal) {
  // When no record can be made, `refusal` holds its text and nothing is listed.
  const std::optional<PartInfo> record = MakeTargetRecord(target, refusal);
  if (!record) return false;
  // Whether files are classified follows the ClassifyFile setting at the moment of the call.
  RecycleBinListing(*record, *target.devices, results, SoftCfgOn(u"ClassifyFile"));
  return true;
}

}  // namespace salvor::app
