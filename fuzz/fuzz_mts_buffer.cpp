// The MTS cursor over any bytes, handed over in buffers of sizes and places the input
// chooses (following, jumping back, jumping ahead), then the chaining of what it found.
// Each buffer is its own allocation of exactly its size, so a read past it is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "video/mts_reassembly.h"
#include "video/mts_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: buffer size in sectors (1..256); byte 1: how the next buffer is placed.
  const size_t sectors = size_t{data[0]} + 1;
  const uint8_t placing = data[1];
  data += 2;
  size -= 2;
  salvor::MtsScanner scanner;
  salvor::HitList items;
  uint64_t lba = 1000;
  for (size_t at = 0, round = 0; at < size; at += sectors * 512, ++round) {
    std::vector<uint8_t> buffer(sectors * 512);
    std::memcpy(buffer.data(), data + at, std::min(buffer.size(), size - at));
    scanner.HandleBuffer(buffer.data(), buffer.size(), lba);
    for (auto& item : scanner.TakeItems()) items.push_back(std::move(item));
    const uint8_t how = (placing >> (round % 4 * 2)) & 3;
    lba = how == 1 ? lba + 2 * sectors : how == 2 && lba > sectors ? lba - sectors : lba + sectors;
  }
  scanner.Finish();
  for (auto& item : scanner.TakeItems()) items.push_back(std::move(item));
  salvor::ChainMtsFragments(items);
  return 0;
}
