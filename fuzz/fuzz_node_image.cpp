// Decodes stored node images as a scan-save loader meets them: any bytes, any length.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "results/file_node.h"
#include "results/node_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto image = salvor::DecodeNodeImage(bytes);
  if (!image) return 0;
  std::array<uint8_t, salvor::kNodeImageSize> again{};
  salvor::EncodeNodeImage(*image, again);
  if (!std::equal(again.begin(), again.end(), data)) __builtin_trap();

  // A loaded node goes into a table under whatever number and parent it claims.
  salvor::FileNode node = salvor::NodeFromImage(*image);
  node.name = u"n";
  // Numbers stay within the first three blocks so that each run stays quick; the block
  // edges at 2,000 and 10,000 remain reachable.
  node.number %= 12'000;
  node.parent %= 12'000;
  salvor::NodeTable table;
  table.CreateRootAndLost();
  const uint32_t number = table.AddNode(std::move(node), true);
  if (number != 0 && !table.LookupNode(number, true)) __builtin_trap();
  table.LinkTree(true);
  table.PruneAndCount(salvor::NodeTable::kRoot, nullptr);
  return 0;
}
