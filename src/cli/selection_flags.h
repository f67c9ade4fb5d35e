// The selection flags that `scan` and `recover` share: --filter, --view, and the
// recycle-bin listing that --mode recycle runs instead of a sector scan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "results/file_filter.h"
#include "results/result_set.h"
#include "scan/scan_request.h"

namespace CLI {
class App;
}

namespace salvor::cli {

void AddFilterOption(CLI::App& sub, std::vector<std::string>& fields);
void AddViewOption(CLI::App& sub, std::string& view);

// The filter the fields describe (nullopt when none is given); prints why and returns
// kExitUsage for a field it cannot read.
int ParseFilterFields(const std::vector<std::string>& fields, std::optional<ActiveFilter>& filter);
// "type", "created", "modified" -> 0, 1, 2.
std::optional<uint32_t> ViewIndexOf(const std::string& name);

// Prints the folders of a view with their file counts and byte totals (only the files
// that pass `filter` when one is given); folders without such files are left out.
void PrintView(ResultSet& results, uint32_t view, bool json, const ActiveFilter* filter);

// Lists the recycle bins of the target's volumes into `results`; kExitDone, or
// kExitFailed when the target cannot be opened or no volume's bin holds a file.
int RunRecycleListing(const ScanTarget& target, ResultSet& results);

}  // namespace salvor::cli
