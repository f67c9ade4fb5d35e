// Language and settings lines: arbitrary UTF-16 text through the line parser and both
// table loaders.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = salvor::DecodeUtf16Le(std::span<const uint8_t>(data, size));
  salvor::KeyTable texts;
  salvor::LoadTextTable(text, texts);
  texts.MarkLoaded();
  for (const auto& [key, value] : texts.entries()) {
    if (texts.Find(key) != value) __builtin_trap();
  }
  salvor::KeyTable settings;
  salvor::LoadSettingsTable(text, u"Standard", settings);
  return 0;
}
