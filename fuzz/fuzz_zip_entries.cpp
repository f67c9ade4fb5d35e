// The ZIP readers over any bytes: the structure walk, the entry list through minizip, and
// the OOXML text and core properties read from the entries.
#include <cstddef>
#include <cstdint>

#include "carving/docs/document_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const salvor::docs::Bytes bytes(data, size);
  (void)salvor::docs::CheckZipStructure(bytes);
  const auto listing = salvor::docs::ListZipEntries(bytes, 1252);
  if (listing && listing->size() > salvor::docs::kListingUnits) __builtin_trap();
  (void)salvor::docs::FirstZipEntryName(bytes, 1252);
  (void)salvor::docs::ReadOoxmlText(salvor::docs::kDocxCode, bytes);
  (void)salvor::docs::ReadCoreProperties(bytes);
  return 0;
}
