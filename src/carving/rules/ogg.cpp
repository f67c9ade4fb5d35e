#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// Scratch words.
constexpr size_t kStarted = 0;
constexpr size_t kSerial = 1;  // the first stream's serial number
constexpr uint64_t kMaxSize = 0x40000000;

}  // namespace

// Walks the pages ("OggS", 27-byte header, segment table, segments) to the page that ends
// the first stream. Data that is no page ends the file where the last page ended.
uint32_t Ogg(CarvedHit& hit, const HitData& data) {
  uint64_t pos = hit.read_offset;
  for (;;) {
    std::span<const uint8_t> b;
    uint32_t read = ViewAt(hit, data, pos, 27, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (!BytesAre(b, 0, "OggS") || b[4] != 0) {
      if (!hit.scratch[kStarted]) return kHitRejected;
      hit.size = pos;
      return kHitSized;
    }
    const uint8_t flags = b[5];
    const uint32_t serial = Le32(b, 14);
    const uint8_t segments = b[26];
    if (!hit.scratch[kStarted]) {
      if (!(flags & 0x02)) return kHitRejected;  // a stream begins with its first page
      hit.scratch[kSerial] = serial;
    }
    read = ViewAt(hit, data, pos + 27, segments == 0 ? 1 : segments, b);
    if (read != kHitBytesRead) {
      hit.read_offset = pos;
      return StatusOfRead(read);
    }
    uint64_t body = 0;
    for (size_t i = 0; i < segments; ++i) body += b[i];
    const uint64_t next = pos + 27 + segments + body;
    if ((flags & 0x04) && serial == hit.scratch[kSerial]) {
      hit.size = next;
      return kHitSized;
    }
    hit.scratch[kStarted] = 1;
    pos = next;
    hit.read_offset = pos;
    if (pos > kMaxSize) return kHitRejected;
  }
}

}  // namespace salvor::size_rules
