// The resource pack reader on arbitrary bytes with the size and digest check bypassed:
// descrambling, opening the ZIP archive from memory, reading entries and filling the
// tables. The first two input bytes choose the mask, so mask 0 reaches plain archives.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/config.h"
#include "base/pack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  salvor::PackCheck check;
  check.verify = false;
  check.mask = static_cast<uint16_t>(data[0] | (data[1] << 8));
  salvor::PackOpenResult opened =
      salvor::OpenPack(std::vector<uint8_t>(data + 2, data + size), check);
  if (!opened.zip) return 0;

  const std::vector<std::string> names = opened.zip->EntryNames();
  for (size_t i = 0; i < names.size() && i < 8; ++i) opened.zip->ReadEntry(names[i]);

  salvor::KeyTable base;
  base.Set(u"Brand", u"Salvor");
  base.Set(u"Version", u"Standard");
  base.Set(u"language", u"en");
  base.MarkLoaded();
  salvor::KeyTable settings, texts;
  salvor::LoadTablesFromPack(*opened.zip, base, settings, texts);
  return 0;
}
