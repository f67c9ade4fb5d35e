#include <zlib.h>

#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint64_t kMaxSize = 0x100000000ull;

}  // namespace

// The signature header states where the archive's header lies and how long it is; its
// own CRC guards those fields. The archive ends with that header.
uint32_t SevenZip(CarvedHit& hit, const HitData& data) {
  std::span<const uint8_t> b;
  const uint32_t read = ViewAt(hit, data, 0, 32, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  if (!BytesAre(b, 0, "7z\xBC\xAF\x27\x1C")) return kHitRejected;
  const uint32_t crc = static_cast<uint32_t>(crc32(0, b.data() + 12, 20));
  if (crc != Le32(b, 8)) return kHitRejected;
  const uint64_t offset = Le64(b, 12);
  const uint64_t length = Le64(b, 20);
  if (length == 0 || offset > kMaxSize || length > kMaxSize) return kHitRejected;
  hit.size = 32 + offset + length;
  return kHitSized;
}

}  // namespace salvor::size_rules
