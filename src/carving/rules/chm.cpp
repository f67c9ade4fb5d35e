#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// The two header GUIDs of a compiled help file, in their stored byte order.
constexpr uint8_t kHeaderGuid1[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                      0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
constexpr uint8_t kHeaderGuid2[16] = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                      0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};

bool HasGuid(std::span<const uint8_t> b, size_t off, const uint8_t (&guid)[16]) {
  for (size_t i = 0; i < 16; ++i) {
    if (b[off + i] != guid[i]) return false;
  }
  return true;
}

}  // namespace

// The header section holds the file's size (its low 32 bits at offset 104).
uint32_t Chm(CarvedHit& hit, const HitData& data) {
  std::span<const uint8_t> b;
  const uint32_t read = ViewAt(hit, data, 0, 256, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  if (!HasGuid(b, 24, kHeaderGuid1) || !HasGuid(b, 40, kHeaderGuid2)) return kHitRejected;
  hit.size = Le32(b, 104);
  return kHitSized;
}

}  // namespace salvor::size_rules
