#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// Scratch words.
constexpr size_t kStarted = 0;
constexpr size_t kDepth = 1;    // groups open at the walk position
constexpr size_t kEscaped = 2;  // the byte before the walk position was a lone backslash
constexpr uint32_t kStep = 4096;
constexpr uint64_t kMaxSize = 0x4000000;

}  // namespace

// Counts the braces of the groups (a backslash escapes the byte after it) up to the brace
// that closes the outermost group.
uint32_t Rtf(CarvedHit& hit, const HitData& data) {
  uint64_t pos = hit.read_offset;
  if (!hit.scratch[kStarted]) {
    std::span<const uint8_t> b;
    const uint32_t read = ViewAt(hit, data, 0, 16, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (BytesAre(b, 0, "{\\rtf1")) {
      pos = 0;
    } else if (BytesAre(b, 0, "\xEF\xBB\xBF{\\rtf1")) {
      pos = 3;
    } else {
      return kHitRejected;
    }
    hit.scratch[kStarted] = 1;
  }
  uint32_t& depth = hit.scratch[kDepth];
  uint32_t& escaped = hit.scratch[kEscaped];
  for (;;) {
    if (pos >= kMaxSize) return kHitRejected;
    std::span<const uint8_t> b;
    const uint32_t read = ViewUpTo(hit, data, pos, kStep, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    for (size_t i = 0; i < b.size(); ++i) {
      const uint8_t c = b[i];
      if (escaped) {
        escaped = 0;
      } else if (c == '\\') {
        escaped = 1;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (depth == 0) return kHitRejected;
        if (--depth == 0) {
          hit.size = pos + i + 1;
          return kHitSized;
        }
      } else if (c == 0) {
        return kHitRejected;  // text never holds a NUL
      }
    }
    pos += b.size();
    hit.read_offset = pos;
  }
}

}  // namespace salvor::size_rules
