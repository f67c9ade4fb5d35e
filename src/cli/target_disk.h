// Turning a command's TARGET into the record it reads: the whole of a disk or image opened
// directly, or a block device's entry in the device list.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/units.h"
#include "cli/commands.h"
#include "device/enumeration.h"
#include "device/part_info.h"
#include "device/sector_reader.h"
#include "platform/platform.h"

namespace salvor::cli {

// Opens `target` for reading and describes the whole of it in `disk` (an image when it
// is a regular file, else a disk). Prints why and returns false, with the handle closed,
// when it cannot be opened or its length is unknown.
inline bool OpenTargetDisk(const std::string& target, DiskHandle& handle, PartInfo& disk) {
  const std::u16string path = platform::FromNativePath(target);
  int error = 0;
  if (!OpenDevice(handle, path, &error)) {
    PrintError(target + ": cannot open for reading (error " + std::to_string(error) + ")");
    return false;
  }
  std::error_code ec;
  disk.device_path = path;
  disk.description = path;
  disk.device_sectors = handle.byte_length / kSectorSize;
  disk.sector_count = disk.device_sectors;
  disk.kind = std::filesystem::is_regular_file(target, ec) ? PartKind::Image : PartKind::Disk;
  if (disk.sector_count == 0) {
    Close(handle);
    PrintError(target + ": length unknown or shorter than one sector");
    return false;
  }
  return true;
}

// The device lists of one enumeration run to its end; empty when no disk could be opened.
inline std::shared_ptr<const DeviceLists> EnumeratedDevices() {
  DeviceEnumerator enumerator;
  std::vector<PartInfo> list;
  enumerator.Enumerate(0, list);
  return enumerator.Lists();
}

// The entry of `devices` for a block device: its volume, else its disk; a device the
// lists do not know is read whole like a disk.
inline std::optional<PartInfo> BlockDeviceEntry(const std::u16string& path,
                                                const DeviceLists& devices) {
  const std::vector<PartInfo> list = devices.DeviceList(0);
  for (const auto& entry : list)
    if (entry.kind == PartKind::Volume && entry.device_path == path) return entry;
  for (const auto& entry : list)
    if (entry.kind == PartKind::Disk && entry.device_path == path) return entry;
  DiskHandle handle;
  if (!OpenDevice(handle, path)) return std::nullopt;
  PartInfo record;
  record.device_path = record.description = record.disk_description = path;
  record.sector_count = record.device_sectors = handle.byte_length / kSectorSize;
  record.kind = PartKind::Disk;
  record.disk_number = kNoDisk;
  Close(handle);
  return record;
}

}  // namespace salvor::cli
