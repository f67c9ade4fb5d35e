// The title and author `salvor scan --json` shows for carved documents and archives.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "device/part_info.h"
#include "results/file_node.h"

namespace salvor::cli {

// Adds "title" and "author" to a found item's object when the file is a carved office
// document or archive and its bytes carry them. Reads the file through `part`'s runs on
// `device` (the results' device), so it needs no lock beyond the one the caller holds on
// the results.
void AddDocumentFields(nlohmann::ordered_json& object, const PartInfo& device, PartInfo& part,
                       const FileNode& node);

}  // namespace salvor::cli
