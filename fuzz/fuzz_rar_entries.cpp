// The RAR entry list over any bytes: the walk always ends and stays inside the data.
#include <cstddef>
#include <cstdint>

#include "carving/docs/document_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const salvor::docs::Bytes bytes(data, size);
  const std::u16string listing = salvor::docs::ListRarEntries(bytes, 1252);
  if (listing.size() > salvor::docs::kListingUnits + 2) __builtin_trap();
  (void)salvor::docs::FirstRarEntryName(bytes, 1252);
  return 0;
}
