// Mapping pairs to runs on the device, and the LZNT1 decoder of compressed runs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fs/ntfs/lznt1.h"
#include "fs/ntfs/run_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  salvor::PartInfo part;
  part.boot_sector[13] = data[0];
  part.start_lba = uint64_t{data[1]} << 20;
  const std::span<const uint8_t> pairs(data + 2, size - 2);
  salvor::RunList runs;
  if (salvor::DecodeRunsToLba(pairs, part, runs)) {
    if (runs.size() > pairs.size()) __builtin_trap();  // every run takes a byte or more
    for (const auto& run : runs)
      if (run.IsHole() && !salvor::IsSparseLba(run.start_lba)) __builtin_trap();  // holes read 0
  }
  std::vector<uint8_t> out(65536);
  if (auto n = salvor::Lznt1Decompress(pairs, out); n && *n > out.size()) __builtin_trap();
  return 0;
}
