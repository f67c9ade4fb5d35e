// Helpers for node-table tests: building nodes, naming paths, and checking that every
// parent and child link of a tree agrees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results/node_table.h"

namespace salvor::test {

FileNode MakeNode(uint32_t number, uint32_t parent, const std::u16string& name, NodeKind kind,
                  uint64_t size = 0);

// "name/name/name" from the root down ("" for the root); "?" where the chain breaks.
std::string PathOf(const NodeTable& table, uint32_t number);

// Every live node's path, sorted; a tree compared before and after compaction must match.
std::vector<std::string> AllPaths(const NodeTable& table);

// The problems found in a linked tree, empty when there are none:
// - every live node sits in the slot of its number, below nextNumber;
// - every child entry names a live, not hidden node whose parent is the listing directory,
//   no directory lists a child twice or itself, and the capacity covers the count;
// - with `allReachable`, every live node other than the root is listed by exactly its
//   parent, and its parent chain reaches the root.
std::vector<std::string> TreeProblems(const NodeTable& table, bool allReachable = true);

}  // namespace salvor::test

#define EXPECT_TREE_VALID(table) \
  EXPECT_EQ(::salvor::test::TreeProblems(table), std::vector<std::string>{})
