/*
 * Reads corpus files below CorpusDir and turns a parsed partition into data the corpus tests can
 * compare: a map from path to node number built by a bounded recursive walk from NodeTable::kRoot,
 * the bytes of a node's runs cut to its size, their SHA-256, and a check of manifest folders
 * through a lookup the caller supplies. LookupNode and GetNodeRuns supply the nodes and runs; each
 * helper works on its own and keeps no state between calls.
 */
#include "support/corpus_manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "fs/parse_fs.h"
#include "results/node_table.h"
#include "support/test_support.h"

namespace salvor::test {

nlohmann::json LoadCorpusManifest(const std::string& relative) {
  std::ifstream in(*CorpusDir() / relative);
  return nlohmann::json::parse(in);
}

std::string ReadCorpusText(const std::string& relative) {
  std::ifstream in(*CorpusDir() / relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> SplitFields(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) fields.push_back(field);
  return fields;
}

namespace {

void Walk(const PartInfo& part, uint32_t number, const std::string& path, int depth,
          size_t maxPathBytes, int maxDepth, std::map<std::string, uint32_t>& paths) {
  const FileNode* node = LookupNode(part, number);
  // Stops at a missing node, past maxDepth or once the path is longer than maxPathBytes; the
  // node's own path is already recorded by its parent's loop.
  if (!node || depth > maxDepth || path.size() > maxPathBytes) return;
  for (uint32_t child : node->children) {
    const FileNode* c = LookupNode(part, child);
    // A missing child or a folder that lists itself is skipped, so it cannot recurse into itself
    // at once.
    if (!c || child == number) continue;
    const std::string p = path + "/" + Utf16ToUtf8(*c->name);
    // A later child with the same path overwrites the earlier node number.
    paths[p] = child;
    // Only folders recurse, one level deeper each time: with maxDepth 0 the root's children are
    // listed, and each subfolder's call returns at once since 1 > 0.
    if (c->IsDir()) Walk(part, child, p, depth + 1, maxPathBytes, maxDepth, paths);
  }
}

}  // namespace

std::map<std::string, uint32_t> ListNodePaths(const PartInfo& part, size_t maxPathBytes,
                                              int maxDepth) {
  std::map<std::string, uint32_t> paths;
  // The root's path is empty, so its children come out as "/name".
  Walk(part, NodeTable::kRoot, "", 0, maxPathBytes, maxDepth, paths);
  return paths;
}

std::optional<std::vector<uint8_t>> ReadNodeExtents(DiskHandle& handle, PartInfo& part,
                                                    uint32_t number, std::string* failure) {
  RunList runs;
  const FileNode* node = LookupNode(part, number);
  if (!node || !GetNodeRuns(part, number, runs)) {
    if (failure) *failure = "no extents";
    return std::nullopt;
  }
  std::vector<uint8_t> data;
  for (const Run& r : runs) {
    // Each run is read whole in 512-byte sectors; a run of 0 sectors adds nothing.
    std::vector<uint8_t> piece(r.sectors * 512);
    if (!piece.empty()) ReadSectorsOrZero(handle, r.start_lba, r.sectors, piece.data());
    data.insert(data.end(), piece.begin(), piece.end());
  }
  if (data.size() < node->size) {
    if (failure) *failure = "short";
    return std::nullopt;
  }
  // Drops the tail of the last sector beyond the node's size.
  data.resize(node->size);
  return data;
}

std::string NodeExtentHash(DiskHandle& handle, PartInfo& part, uint32_t number) {
  std::string failure;
  const auto data = ReadNodeExtents(handle, part, number, &failure);
  // "no extents" or "short" comes back in place of a hash, so a comparison fails with its reason
  // shown.
  return data ? Sha256Bytes(data->data(), data->size()) : failure;
}

void CheckManifestDirectories(const nlohmann::json& manifest,
                              const std::function<const FileNode*(const std::string&)>& find) {
  for (const auto& d : manifest["directories"]) {
    const FileNode* node = find(d["path"]);
    ASSERT_NE(node, nullptr) << d["path"];
    EXPECT_TRUE(node->IsDir());
    // A folder marked "deleted" in the manifest must be deleted in the parsed tree, and any other
    // state must be live.
    EXPECT_EQ(node->IsDeleted(), d["state"] == "deleted") << d["path"];
  }
}

}  // namespace salvor::test
