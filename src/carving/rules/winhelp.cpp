#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

// A help file's header gives the file size at offset 12; it must lie beyond the internal
// directory whose start is at offset 4.
uint32_t WinHelp(CarvedHit& hit, const HitData& data) {
  std::span<const uint8_t> b;
  const uint32_t read = ViewAt(hit, data, 0, 256, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  const uint32_t size = Le32(b, 12);
  if (size < 512 || size < Le32(b, 4)) return kHitRejected;
  hit.size = size;
  return kHitSized;
}

}  // namespace salvor::size_rules
