// The checks of the folder recovered files go to, and the output root below it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/part_info.h"
#include "platform/platform.h"

namespace salvor {

// Free bytes a run of `totalBytes` needs: 3 % headroom, the division first.
inline uint64_t RequiredFreeBytes(uint64_t totalBytes) {
  return totalBytes / 100 * 103;
}

// Whether storage of the folder's file system lies on the scanned stretch: the device's
// own spans, narrowed to [startLba, startLba + sectorCount) where the device maps
// linearly onto its disk, against the folder's spans, disk by disk.
bool StorageOverlaps(const std::vector<platform::StorageSpan>& folder,
                     const std::vector<platform::StorageSpan>& device, uint64_t startLba,
                     uint64_t sectorCount);

// Where the scanned stretch and the folder lie, and the folder's free space. Empty
// members ask the system; tests give their own.
struct StorageQueries {
  std::function<std::optional<std::vector<platform::StorageSpan>>(std::u16string_view)> folder;
  std::function<std::optional<std::vector<platform::StorageSpan>>(std::u16string_view)> device;
  std::function<std::optional<uint64_t>(std::u16string_view)> free_bytes;
};

// Whether writing into `folder` could overwrite what is recovered from `device`: the
// folder's file system lies on the disk stretch being scanned (a mounted volume, a table
// partition, a region or a whole disk), or is mounted straight from the scanned image
// file. Unknown storage is not refused.
bool FolderOnScannedStorage(std::u16string_view folder, const PartInfo& device,
                            const StorageQueries& queries = {});

// The dialog's checks in order; "" when the folder is acceptable, else the text to show:
// "NeedSaveDir", "SaveDirErr", "SaveDirInRecoverPart", "SaveDirNotWritable" (with the
// system's reason), "SavePartSmall".
std::u16string CheckSaveFolder(std::u16string_view folder, const PartInfo& device,
                               uint64_t totalBytes, const StorageQueries& queries = {});

// The output root: the chosen folder when its last component already is `saveDir`, else
// the subfolder `saveDir` of it, created when missing. `path` gets its path.
std::unique_ptr<platform::OutputFolder> OpenOutputRoot(std::u16string_view chosen,
                                                       std::u16string_view saveDir,
                                                       std::optional<platform::FileOwner> owner,
                                                       std::u16string& path);

}  // namespace salvor
