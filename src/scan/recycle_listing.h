// The recycle-bin listing: instead of a sector scan, every volume of the target is parsed
// (which restores the recycled items) and reduced to its recycle folder and "FileLost".
#pragma once

#include <cstdint>
#include <functional>

#include "device/part_info.h"

namespace salvor {

class ResultSet;

// Resets `results` and adds one slot per volume of `target` whose recycle bin or lost
// items hold a file; the number of slots added.
uint32_t RecycleBinListing(const PartInfo& target, ResultSet& results, bool classify,
                           const std::function<bool()>& stop = {});

}  // namespace salvor
