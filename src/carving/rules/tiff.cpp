#include <string_view>

#include "carving/rules/exif.h"
#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// The span a camera file's structure is looked for in, and the least size of one.
constexpr uint32_t kSpan = 0x2800000;
constexpr uint64_t kMinSize = 0x200000;

// The precise camera type by the make text, first match wins.
uint32_t CameraCode(std::u16string_view make) {
  struct MakeCode {
    std::u16string_view text;
    uint32_t code;
  };
  static constexpr MakeCode kMakes[] = {
      {u"Canon", 49},      {u"NIKON", 92},    {u"PENTAX", 98},
      {u"SONY", 101},      {u"OLYMPUS", 104}, {u"Panasonic", 50},
      {u"Hasselblad", 50}, {u"SAMSUNG", 52},  {u"Mamiya", 102},
  };
  for (const MakeCode& m : kMakes) {
    if (make.find(m.text) != std::u16string_view::npos) return m.code;
  }
  return 50;
}

}  // namespace

// A TIFF-structured camera file: its size is the furthest end of anything its IFDs name.
// Small files are left alone (too likely a TIFF block inside another file), larger ones
// take the camera's RAW type from the make.
uint32_t Tiff(CarvedHit& hit, const HitData& data) {
  std::span<const uint8_t> b;
  const uint32_t read = ViewAt(hit, data, 0, kSpan, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  if (b[0] != b[1] || (b[0] != 'I' && b[0] != 'M')) return kHitRejected;
  PhotoTexts texts;
  const uint64_t end = WalkTiffIfds(b, texts);
  if (end < kMinSize) return kHitRejected;
  hit.size = end;
  hit.annotation = BuildAnnotation(texts.make, texts.model, u"", texts.date);
  hit.type_code = CameraCode(texts.make);
  return kHitSized;
}

}  // namespace salvor::size_rules
