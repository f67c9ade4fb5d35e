// What both front ends do around a scan besides starting it: the edition that clones
// instead of scanning, the place a saved scan's target is found now, and the recycle-bin
// listing.
#pragma once

#include <optional>
#include <string>

#include "persist/save_index.h"
#include "results/result_set.h"
#include "scan/scan_request.h"

namespace salvor::app {

// Whether this is the clone edition, which turns every scan into cloning.
bool CloneEdition();

// Where the target of a saved scan is now: its folder or image path when it still exists,
// else the path under which its device is connected. Nothing, with the text to show in
// `refusal`, when neither can be found.
std::optional<std::u16string> SavedScanLocation(const SaveIndexEntry& entry,
                                                std::u16string& refusal);

// The target at `path`: an image for a regular file, a folder, or the entry of `devices`
// of a block device (its volume before its disk); the target carries `devices`. Nothing,
// with the text to show in `refusal`, when nothing usable is there.
std::optional<ScanTarget> TargetAtPath(const std::u16string& path,
                                       const std::shared_ptr<const DeviceLists>& devices,
                                       std::u16string& refusal);

// The disk whose volumes the recycle-bin entry lists: the first fixed disk without TRIM,
// else the first disk; nothing when no disk is listed.
std::optional<PartInfo> RecycleBinDisk(const DeviceLists& devices);

// Lists the recycle bins of the target's volumes into `results`. False, with the text to
// show in `refusal`, when the target cannot be read.
bool ListRecycleBin(const ScanTarget& target, ResultSet& results, std::u16string& refusal);

}  // namespace salvor::app
