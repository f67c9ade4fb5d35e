// The recycle-bin listing: instead of a sector scan, every volume of the target is parsed
// (which restores the recycled items) and reduced to its recycle folder and "FileLost".
#pragma once

#include <cstdint>
#include <functional>

#include "device/part_info.h"

namespace salvor {

class ResultSet;
struct DeviceLists;

// Resets `results` and adds one slot per volume of `target` (its volumes looked up in
// `devices`) whose recycle bin or lost items hold a file; the number of slots added.
uint32_t RecycleBinListing(const PartInfo& target, const DeviceLists& devices, ResultSet& results,
                           bool classify, const std::function<bool()>& stop = {});

}  // namespace salvor
