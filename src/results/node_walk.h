// Helpers shared by the node-table sources; not part of the library's interface.
#pragma once

#include <cstdint>
#include <vector>

#include "results/node_table.h"

namespace salvor {

// How a walk up the parent chain ended.
enum class ChainEnd {
  ReachesRoot,  // the last node of the path has the root as its parent
  Broken,       // a parent that is not a live node
  SelfParent,   // a node other than the root that names itself as parent
  Loops,        // the chain comes back to a node it already passed
};

// Follows parents from `start`, collecting every live node that is not its own parent up
// to the one directly below the root. Loops are detected (Brent's method), so the walk
// costs at most a small multiple of the chain's length and always ends.
ChainEnd WalkUp(const NodeTable& table, uint32_t start, std::vector<uint32_t>& path);

RecycleBinRepair InstalledRecycleBinRepair();

}  // namespace salvor
