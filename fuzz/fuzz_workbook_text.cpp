// The workbook text reader over any bytes, with the naming and the preview limits.
#include <cstddef>
#include <cstdint>

#include "carving/docs/document_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const salvor::docs::Bytes bytes(data, size);
  (void)salvor::docs::ReadWorkbookText(bytes, salvor::docs::kWorkbookNamingLimit, 1252);
  (void)salvor::docs::ReadWorkbookText(bytes, salvor::docs::kWorkbookPreviewLimit, 936);
  return 0;
}
