// The compound-file reader over any bytes: opening, every stream lookup the document
// readers make, and the summary properties.
#include <cstddef>
#include <cstdint>

#include "carving/docs/compound_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const salvor::docs::Bytes bytes(data, size);
  if (const auto file = salvor::docs::OpenCompoundFile(bytes)) {
    for (const char16_t* name : {u"WordDocument", u"1Table", u"0Table", u"Workbook",
                                 u"SummaryInformation", u"Root Entry"})
      (void)salvor::docs::FindCompoundStream(*file, name);
  }
  (void)salvor::docs::ReadSummaryProperties(bytes, 1252);
  return 0;
}
