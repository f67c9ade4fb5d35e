#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint32_t kStep = 4096;
constexpr uint64_t kMaxSize = 0x1000000;
constexpr std::string_view kClose = "</html>";

bool ClosesHere(std::span<const uint8_t> b, size_t at) {
  for (size_t i = 0; i < kClose.size(); ++i) {
    uint8_t c = b[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    if (c != static_cast<uint8_t>(kClose[i])) return false;
  }
  return true;
}

}  // namespace

// A page ends after its "</html>" (in any case) and the line break that follows it.
uint32_t Html(CarvedHit& hit, const HitData& data) {
  uint64_t pos = hit.readOffset;
  for (;;) {
    if (pos >= kMaxSize) return kHitRejected;
    std::span<const uint8_t> b;
    // Each step reads a little past the previous one so a tag across the seam is seen.
    const uint32_t read = ViewUpTo(hit, data, pos, kStep, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (b.size() < kClose.size() + 2) {
      // The data ends here: wait for the bytes behind it.
      const uint32_t more = ViewAt(hit, data, pos, kClose.size() + 2, b);
      if (more != kHitBytesRead) return StatusOfRead(more);
    }
    for (size_t at = 0; at + kClose.size() + 2 <= b.size(); ++at) {
      if (b[at] == 0) return kHitRejected;
      if (b[at] != '<' || !ClosesHere(b, at)) continue;
      uint64_t end = pos + at + kClose.size();
      const size_t after = at + kClose.size();
      if (b[after] == '\r' && b[after + 1] == '\n') {
        end += 2;
      } else if (b[after] == '\n' || b[after] == '\r') {
        end += 1;
      }
      hit.size = end;
      return kHitSized;
    }
    pos += b.size() - (kClose.size() + 1);
    hit.readOffset = pos;
  }
}

}  // namespace salvor::size_rules
