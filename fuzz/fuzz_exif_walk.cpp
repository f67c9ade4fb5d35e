// The IFD walks over any bytes: the EXIF texts of a JPEG's APP1 block and the full walk of
// a TIFF or camera file.
#include <cstddef>
#include <cstdint>
#include <span>

#include "carving/rules/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  salvor::size_rules::PhotoTexts texts;
  salvor::size_rules::ReadExifTexts(bytes, texts);
  salvor::size_rules::PhotoTexts tiff_texts;
  salvor::size_rules::WalkTiffIfds(bytes, tiff_texts);
  return 0;
}
