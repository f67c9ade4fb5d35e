// An info file's bytes: the original path it names, and the restore of a recycled folder
// to that path in a small table (safe names, no copy into its own source).
#include <cstddef>
#include <cstdint>
#include <span>

#include "results/recycle_bin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace salvor;
  const auto path = ParseRecycleInfo(std::span<const uint8_t>(data, size));
  if (!path) return 0;
  NodeTable table;
  table.CreateRootAndLost();
  const uint32_t bin = table.MakeDirectory(NodeTable::kRoot, u"$RECYCLE.BIN", NodeKind::Dir);
  const uint32_t user = table.MakeDirectory(bin, u"S-1", NodeKind::Dir);
  const uint32_t item = table.MakeDirectory(user, u"$RAB", NodeKind::Dir);
  FileNode file;
  file.parent = item;
  file.name = u"f.txt";
  file.SetKind(NodeKind::File);
  table.AddNode(std::move(file), true);
  RestoreItem(table, bin, item, *path);
  return 0;
}
