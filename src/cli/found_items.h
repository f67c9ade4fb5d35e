// The found items of a finished scan with the paths `salvor scan` prints, and the scan
// run that `cat` and `thumbnails` start before they look at them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "results/result_set.h"

namespace salvor::cli {

struct FoundItem {
  std::string slot_label;  // the slot's label as `salvor scan` prints it
  std::string path;        // "/"-separated below the slot's root
  NodeRef ref;
  std::shared_ptr<FileNode> node;
};

// Scans `target` (with `mode`, as `salvor scan` does) into `results` and waits for the
// end; an exit status, kExitDone when the results can be used.
int ScanForItems(const std::string& target, const std::string& mode, ResultSet& results,
                 Context& context);

// Every file (never a directory) of every slot, in the order `salvor scan` prints them.
std::vector<FoundItem> FoundFiles(ResultSet& results);

// The item `text` names: a path as `salvor scan` prints it, or the slot's label, "/" and
// the path when the path alone is found in several slots. Empty `error` and the item, or
// the reason it was not found.
std::optional<FoundItem> FindItem(ResultSet& results, const std::string& text, std::string& error);

}  // namespace salvor::cli
