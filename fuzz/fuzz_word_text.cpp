// The Word text reader over any bytes, and the title made from what it gives.
#include <cstddef>
#include <cstdint>

#include "carving/docs/document_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = salvor::docs::ReadWordText(salvor::docs::Bytes(data, size));
  if (text) {
    if (text->size() > salvor::docs::kWordTextUnits) __builtin_trap();
    (void)salvor::docs::MakeTitleText(*text);
  }
  return 0;
}
