// LoadScanSave and the save index on any bytes: a file is loaded or refused with a
// reason, and what is loaded always lies inside the device's map.
#include <cstddef>
#include <cstdint>
#include <span>

#include "persist/save_data_file.h"
#include "persist/save_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kBlockSectors = 16384;
  const std::span<const uint8_t> bytes(data, size);
  for (uint64_t sectors : {uint64_t{0}, 3 * kBlockSectors, 64 * kBlockSectors + 5}) {
    salvor::MemoryInputFile file(bytes);
    const auto result = salvor::LoadScanSave(file, sectors);
    if (!result.save) {
      if (result.error.empty()) __builtin_trap();
      continue;
    }
    const auto& save = *result.save;
    if (save.block_map.size() != (sectors + kBlockSectors - 1) / kBlockSectors ||
        save.hits_by_block.size() != save.block_map.size())
      __builtin_trap();
    for (size_t b = 0; b < save.hits_by_block.size(); ++b)
      for (const auto& hit : save.hits_by_block[b])
        if (hit.lba / kBlockSectors != b || save.block_map[b] != 2) __builtin_trap();
  }
  salvor::DecodeSaveIndex(bytes);
  return 0;
}
