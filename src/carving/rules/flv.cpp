#include <array>

#include "carving/rules/media_fields.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// Scratch words.
constexpr size_t kHeaderPassed = 0;
constexpr size_t kTagCount = 1;
constexpr size_t kLastTagSize = 2;

constexpr uint32_t kFlvHeaderMin = 9;

bool IsMediaTag(uint8_t type) {
  return type == 8 || type == 9 || type == 18;  // audio, video, script data
}

}  // namespace

// FLV: the header, then tags each followed by its own size. The walk ends at the first
// tag that is neither audio, video nor script data, or where a stored tag size does not
// match the tag before it (the bytes after the file).
uint32_t Flv(CarvedHit& hit, const HitData& data) {
  using namespace media;
  auto& s = hit.scratch;
  std::array<uint8_t, 15> b{};
  for (;;) {
    const uint32_t read = ReadAt(hit, data, hit.read_offset, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (s[kHeaderPassed] == 0) {
      const uint32_t header = Be32(b, 5);
      if (!BytesAre(b, 0, "FLV") || header < kFlvHeaderMin) return kHitRejected;
      s[kHeaderPassed] = 1;
      hit.read_offset = header;
      continue;
    }
    // {previous tag size u32, tag type u8, data size u24, ...}
    if (s[kTagCount] >= 1 && Be32(b, 0) != s[kLastTagSize]) {
      // The last tag taken was not the file's: the file ends where it began.
      if (s[kTagCount] < 3) return kHitRejected;
      hit.size = hit.read_offset - s[kLastTagSize];
      return kHitSized;
    }
    if (!IsMediaTag(b[4])) {
      if (s[kTagCount] < 2) return kHitRejected;
      hit.size = hit.read_offset + 4;
      return kHitSized;
    }
    const uint32_t dataSize = Be24(b, 5);
    s[kLastTagSize] = dataSize + 11;
    CountUp(s[kTagCount]);
    hit.read_offset += uint64_t{dataSize} + 15;
  }
}

}  // namespace salvor::size_rules
