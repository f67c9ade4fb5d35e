#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

// A bitmap states its size in its file header; the reserved words must be zero and the
// info header one of the two common forms.
uint32_t Bmp(CarvedHit& hit, const HitData& data) {
  std::span<const uint8_t> b;
  const uint32_t read = ViewAt(hit, data, 0, 256, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  const uint32_t info_size = Le32(b, 14);
  if (Le16(b, 6) != 0 || Le16(b, 8) != 0 || (info_size != 40 && info_size != 124)) {
    return kHitRejected;
  }
  const uint32_t size = Le32(b, 2);
  // A stated size that cannot even hold the headers is not a bitmap.
  if (size < 14 + info_size) return kHitRejected;
  hit.size = size;
  return kHitSized;
}

}  // namespace salvor::size_rules
