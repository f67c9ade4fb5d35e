// Folder and desktop targets: the scanned volume's trees reduced to the chosen folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/part_info.h"

namespace salvor {

// The folder's path below its volume's root, as names: the mount point that holds it is
// found by its device number and the rest is split at "/". nullopt when it has no mount.
std::optional<std::vector<std::u16string>> FolderPathOnVolume(const std::u16string& folder);

// Reduces each record's tree to the target folder (and, for the deleted-file and
// recycle-bin modes, to the recycle folder and "FileLost" too); records that keep no file
// are dropped. Nothing happens unless `device` is a folder or desktop target.
void KeepTargetFolder(const PartInfo& device, uint32_t mode, std::vector<PartInfo>& list);

}  // namespace salvor
