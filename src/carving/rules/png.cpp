#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr size_t kStarted = 0;  // scratch: the signature and first chunk were checked
// The format caps a chunk's length at 2^31 - 1; real images stay far below this.
constexpr uint32_t kMaxChunk = 0x10000000;
constexpr uint64_t kMaxSize = 0x40000000;

bool IsChunkType(std::span<const uint8_t> b, size_t off) {
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t c = b[off + i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

// Walks the chunks (length, type, data, CRC) from the signature to IEND; the first chunk
// must be a 13-byte IHDR.
uint32_t Png(CarvedHit& hit, const HitData& data) {
  uint64_t pos = hit.read_offset;
  if (!hit.scratch[kStarted]) {
    std::span<const uint8_t> b;
    const uint32_t read = ViewAt(hit, data, 0, 33, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (!BytesAre(b, 0, "\x89PNG\r\n\x1A\n") || Be32(b, 8) != 13 || !BytesAre(b, 12, "IHDR")) {
      return kHitRejected;
    }
    hit.scratch[kStarted] = 1;
    pos = 33;
  }
  for (;;) {
    std::span<const uint8_t> b;
    const uint32_t read = ViewAt(hit, data, pos, 8, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    const uint32_t length = Be32(b, 0);
    if (length > kMaxChunk || !IsChunkType(b, 4)) return kHitRejected;
    if (BytesAre(b, 4, "IEND")) {
      if (length != 0) return kHitRejected;
      hit.size = pos + 12;
      return kHitSized;
    }
    pos += 12ull + length;
    if (pos > kMaxSize) return kHitRejected;
  }
}

}  // namespace salvor::size_rules
