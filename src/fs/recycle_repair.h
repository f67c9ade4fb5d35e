// The recycle-bin repair that ends the linking of a parsed partition: the info files are
// read from the partition's device.
#pragma once

#include "device/part_info.h"

namespace salvor {

// FixRecycleBin over the partition's table; the recycle folders are renamed even when the
// device cannot be opened, but nothing is restored then.
void RepairRecycleBin(PartInfo& part);

}  // namespace salvor
