// Opening the TARGET of the commands that read a disk or image directly, without the
// device list: the whole of it described as one record.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "base/units.h"
#include "cli/commands.h"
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
  disk.DevicePath = path;
  disk.Description = path;
  disk.DeviceSectors = handle.ByteLength / kSectorSize;
  disk.SectorCount = disk.DeviceSectors;
  disk.Kind = std::filesystem::is_regular_file(target, ec) ? kKindImage : kKindDisk;
  if (disk.SectorCount == 0) {
    Close(handle);
    PrintError(target + ": length unknown or shorter than one sector");
    return false;
  }
  return true;
}

}  // namespace salvor::cli
