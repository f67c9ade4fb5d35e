// Attribute-list resolution over a table built from up to eight fuzzed FILE records, and
// the list walk itself.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fs/ntfs/attr_list.h"
#include "fs/ntfs/mft_record.h"
#include "results/node_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  salvor::ParseAttrList(in);
  salvor::PartInfo part;
  part.BootSector[13] = 8;
  part.FsType = salvor::kFsNtfs;
  for (size_t i = 0; i < 8 && i * salvor::kMftRecordSize < size; ++i) {
    std::vector<uint8_t> record(salvor::kMftRecordSize);
    const size_t n = std::min(salvor::kMftRecordSize, size - i * salvor::kMftRecordSize);
    std::copy_n(data + i * salvor::kMftRecordSize, n, record.begin());
    salvor::FileNode node;
    // Numbers in a small range so that lists and extensions can name each other.
    if (salvor::ParseFileRecord(record, part, node, static_cast<uint32_t>(30 + i)) &&
        node.number >= 6 && node.number < 64)
      salvor::AddNode(part, std::move(node), false);
  }
  salvor::ResolveAttrLists(part);
  salvor::TableOf(part).ForEachNode(
      [&](salvor::FileNode& node) {
        if (node.flags.Has(salvor::NodeFlag::Extents)) {
          if (node.runs.size() % 16 != 0) __builtin_trap();
          salvor::ExtentsToRuns(node, part);
        }
      },
      true);
  salvor::TableOf(part).ForEachNode(
      [](salvor::FileNode& node) {
        if (node.IsHidden()) __builtin_trap();  // every extension record is gone
      },
      true);
  return 0;
}
