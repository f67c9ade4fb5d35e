// The order of a result listing when a column is clicked.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "results/file_node.h"

namespace salvor {

enum class SortKey : uint8_t { Name = 0, Size = 1, Created = 2, Modified = 3 };

// The node a listed number stands for (a view entry resolves to its target); null for one
// that no longer exists, which sorts last.
using ListingResolver = std::function<const FileNode*(uint32_t number)>;

// Sorts node numbers by `key`. By name: directories before files, then the names with
// ASCII letters folded to lower case compared by UTF-16 unit, a name before its own
// extensions. Descending is the ascending order read backwards.
void SortListing(std::vector<uint32_t>& list, SortKey key, bool ascending,
                 const ListingResolver& resolve);

}  // namespace salvor
