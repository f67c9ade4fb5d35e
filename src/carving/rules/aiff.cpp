#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

// AIFF and AIFF-C: an IFF "FORM" whose big-endian size counts the bytes after the first
// eight.
uint32_t Aiff(CarvedHit& hit, const HitData& data) {
  std::span<const uint8_t> b;
  const uint32_t read = ViewAt(hit, data, 0, 12, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  const uint32_t content = Be32(b, 4);
  if (!BytesAre(b, 0, "FORM") || (!BytesAre(b, 8, "AIFF") && !BytesAre(b, 8, "AIFC")) ||
      content < 4 || content == UINT32_MAX)
    return kHitRejected;
  hit.size = uint64_t{content} + 8;
  return kHitSized;
}

}  // namespace salvor::size_rules
