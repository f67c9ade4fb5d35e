// Helpers of the corpus tests that check parsed volumes against the corpus manifests and
// listings: loading them, listing a parsed tree by path and reading a node's extents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "results/file_node.h"

namespace salvor::test {

// The JSON manifest at corpus path `relative`.
nlohmann::json LoadCorpusManifest(const std::string& relative);

// The whole text of corpus file `relative`, read as bytes.
std::string ReadCorpusText(const std::string& relative);

// `line` cut at every `separator` (an empty last field is dropped, as getline does).
std::vector<std::string> SplitFields(const std::string& line, char separator);

// Every node under the root of the parsed `part` by its "/"-joined UTF-8 path. The walk
// stops below `maxDepth` folder levels and at paths longer than `maxPathBytes`, so a
// looping or runaway tree cannot recurse without end.
std::map<std::string, uint32_t> ListNodePaths(const PartInfo& part, size_t maxPathBytes,
                                              int maxDepth = std::numeric_limits<int>::max());

// The bytes the extents of node `number` (GetNodeRuns) hold, cut to the node's size.
// nullopt when the node has no extents ("no extents") or they hold fewer bytes ("short");
// the reason goes to `failure` when given.
std::optional<std::vector<uint8_t>> ReadNodeExtents(DiskHandle& handle, PartInfo& part,
                                                    uint32_t number,
                                                    std::string* failure = nullptr);
// The SHA-256 of those bytes, or the reason they could not be read.
std::string NodeExtentHash(DiskHandle& handle, PartInfo& part, uint32_t number);

// Checks that every folder of the manifest's "directories" is listed as a folder with
// its state. Wrap it in ASSERT_NO_FATAL_FAILURE: a missing folder ends the check.
void CheckManifestDirectories(const nlohmann::json& manifest,
                              const std::function<const FileNode*(const std::string&)>& find);

}  // namespace salvor::test
