// The preview's hexadecimal dump over any bytes: its size follows from the input alone.
#include <cstddef>
#include <cstdint>

#include "preview/hex_dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string dump = salvor::preview::MakeHexDump({data, size});
  const size_t shown =
      size < salvor::preview::kHexDumpLimit ? size : salvor::preview::kHexDumpLimit;
  const size_t lines = (shown + 15) / 16;
  const size_t expected = 78 * (lines + 1) - (lines > 0 ? 2 : 0);
  if (dump.size() != expected) __builtin_trap();
  return 0;
}
