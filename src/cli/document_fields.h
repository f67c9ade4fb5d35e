// The title and author `salvor scan --json` shows for carved documents and archives.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "results/file_node.h"

namespace salvor::cli {

// Adds "title" and "author" to a found item's object when the file is a carved office
// document or archive and its bytes carry them.
void AddDocumentFields(nlohmann::ordered_json& object, uint32_t slot, const FileNode& node);

}  // namespace salvor::cli
