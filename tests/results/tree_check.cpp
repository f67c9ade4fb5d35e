/*
 * Builds bare FileNodes, turns a node number into a slash path by walking parent links, lists
 * every live node's path, and collects link faults found in a NodeTable. TreeProblems first walks
 * every number below nextNumber, checking each directory's child list and recording which
 * directories list each child. It then scans every allocated block for nodes stored in the wrong
 * slot or at or above nextNumber. Only with allReachable does it check the root and that each live
 * node is listed exactly by its parent and reaches the root.
 */
#include "tree_check.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"

namespace salvor::test {

FileNode MakeNode(uint32_t number, uint32_t parent, const std::u16string& name, NodeKind kind,
                  uint64_t size) {
  FileNode node;
  node.number = number;
  node.parent = parent;
  node.name = name;
  node.size = size;
  node.SetKind(kind);
  return node;
}

std::string PathOf(const NodeTable& table, uint32_t number) {
  std::vector<std::string> parts;
  uint32_t current = number;
  // The walk stops at the root without adding its name, so the root's own path is ""; a parent
  // chain longer than 10000 steps is taken as a loop and gives "?".
  for (int steps = 0; current != NodeTable::kRoot; ++steps) {
    const FileNode* node = table.LookupNode(current, true);
    if (!node || steps > 10000) return "?";
    parts.push_back(Utf16ToUtf8(*node->name));
    current = node->parent;
  }
  std::string path;
  // Names are gathered from the leaf upward, so they are joined in reverse to read from the root
  // down.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!path.empty()) path += '/';
    path += *it;
  }
  return path;
}

std::vector<std::string> AllPaths(const NodeTable& table) {
  std::vector<std::string> paths;
  for (uint32_t n = 1; n < table.nextNumber(); ++n)
    if (table.LookupNode(n)) paths.push_back(PathOf(table, n));
  // Sorting makes the list independent of node numbers, so a table can be compared before and
  // after renumbering.
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::vector<std::string> TreeProblems(const NodeTable& table, bool allReachable) {
  std::vector<std::string> problems;
  auto say = [&](uint32_t n, const std::string& what) {
    problems.push_back("node " + std::to_string(n) + ": " + what);
  };
  std::map<uint32_t, std::vector<uint32_t>> listed_by;  // child -> directories listing it

  for (uint32_t n = 1; n < table.nextNumber(); ++n) {
    const FileNode* node = table.LookupNode(n, true);
    if (!node) continue;
    if (node->child_capacity < node->childCount()) say(n, "capacity below count");
    // Reset for each directory, so only repeats within a single child list are reported.
    std::set<uint32_t> seen;
    for (uint32_t c : node->children) {
      if (!seen.insert(c).second) say(n, "lists " + std::to_string(c) + " twice");
      if (c == n) say(n, "lists itself");
      const FileNode* child = table.LookupNode(c);
      if (!child) {
        say(n, "lists " + std::to_string(c) + ", which is not live");
        // A child that is not live has no parent to compare, and it is not counted as listed.
        continue;
      }
      if (child->parent != n)
        say(n, "lists " + std::to_string(c) + " whose parent is " + std::to_string(child->parent));
      listed_by[c].push_back(n);
    }
  }
  // Nothing live may sit above nextNumber.
  for (uint32_t b = 0; b < NodeTable::kBlockCount; ++b) {
    if (!table.BlockAllocated(b)) continue;
    const uint32_t base = NodeBlockBase(b);
    for (uint32_t i = 0; i < NodeBlockSize(b); ++i) {
      const FileNode* slot = table.RawNode(base + i);
      // Only slots holding a name are taken as occupied; the number stored there must match the
      // slot's position.
      if (slot && slot->name && slot->number == base + i && base + i >= table.nextNumber())
        say(base + i, "live at or above nextNumber");
      if (slot && slot->name && slot->number != base + i)
        say(base + i, "slot holds number " + std::to_string(slot->number));
    }
  }
  if (!allReachable) return problems;

  if (const FileNode* root = table.LookupNode(NodeTable::kRoot)) {
    if (root->parent != NodeTable::kRoot) say(NodeTable::kRoot, "root is not its own parent");
    if (!listed_by[NodeTable::kRoot].empty()) say(NodeTable::kRoot, "root is listed as a child");
  } else {
    problems.push_back("no root");
  }
  for (uint32_t n = 1; n < table.nextNumber(); ++n) {
    const FileNode* node = table.LookupNode(n);
    if (!node || n == NodeTable::kRoot) continue;
    const auto& lists = listed_by[n];
    // A live node must be listed exactly once, and by the directory its parent field names; for
    // example, a node listed by both 6 and 9 is reported with a count of 2.
    if (lists.size() != 1 || lists[0] != node->parent)
      say(n, "listed by " + std::to_string(lists.size()) + " directories, parent " +
                 std::to_string(node->parent));
    if (PathOf(table, n) == "?") say(n, "parent chain does not reach the root");
  }
  return problems;
}

}  // namespace salvor::test
