#include <array>

#include "base/le_bytes.h"
#include "carving/rules/media_fields.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint32_t kWav = 53;
constexpr uint32_t kAvi = 73;
constexpr uint32_t kAni = 85;
constexpr uint32_t kCdr = 118;
constexpr uint32_t kWebp = 149;

constexpr uint32_t kRiffHeader = 8;  // "RIFF", size u32

}  // namespace

// RIFF: the size field counts the bytes after the first eight. The form name tells the
// precise type.
uint32_t Riff(CarvedHit& hit, const HitData& data) {
  using namespace media;
  std::array<uint8_t, 16> b{};
  const uint32_t read = ReadAt(hit, data, 0, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  const uint32_t content = Le32(b, 4);
  // A writer that never came back to fill the field in leaves 0 or all ones: unknown.
  hit.size = (content == 0 || content == UINT32_MAX) ? 0 : uint64_t{content} + kRiffHeader;
  if (BytesAre(b, 8, "WAVEfmt "))
    hit.type_code = kWav;
  else if (BytesAre(b, 8, "AVI LIST"))
    hit.type_code = kAvi;
  else if (BytesAre(b, 8, "ACON"))
    hit.type_code = kAni;
  else if (BytesAre(b, 8, "CDR"))
    hit.type_code = kCdr;
  else if (BytesAre(b, 8, "WEBPVP8"))
    hit.type_code = kWebp;
  return kHitSized;
}

}  // namespace salvor::size_rules
