#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint32_t kStep = 4096;
constexpr uint64_t kMaxSize = 0x1000000;
constexpr std::string_view kClose = "</html>";
constexpr uint32_t kXml = 163;

// Scratch words of an XML document: whether the file is one, and where the document would
// end after its last closing '>' so far (0: none yet).
constexpr size_t kIsXml = 0;
constexpr size_t kLastCloseLow = 1;
constexpr size_t kLastCloseHigh = 2;

uint64_t LastClose(const CarvedHit& hit) {
  return uint64_t{hit.scratch[kLastCloseLow]} | (uint64_t{hit.scratch[kLastCloseHigh]} << 32);
}

bool ClosesHere(std::span<const uint8_t> b, size_t at) {
  for (size_t i = 0; i < kClose.size(); ++i) {
    uint8_t c = b[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    if (c != static_cast<uint8_t>(kClose[i])) return false;
  }
  return true;
}

// Where a closing '>' at `at` ends the document: after it and the line break that
// follows it (`b` holds at least two bytes after it).
uint64_t EndAfter(std::span<const uint8_t> b, size_t at, uint64_t pos) {
  uint64_t end = pos + at + 1;
  if (b[at + 1] == '\r' && b[at + 2] == '\n')
    end += 2;
  else if (b[at + 1] == '\n' || b[at + 1] == '\r')
    end += 1;
  return end;
}

// An XML document that is no page ends with its last markup before the text stops (the
// first NUL byte).
uint32_t EndXml(CarvedHit& hit) {
  const uint64_t end = LastClose(hit);
  if (end == 0) return kHitRejected;
  hit.size = end;
  hit.type_code = kXml;
  return kHitSized;
}

}  // namespace

// A page ends after its "</html>" (in any case) and the line break that follows it.
uint32_t Html(CarvedHit& hit, const HitData& data) {
  uint64_t pos = hit.read_offset;
  if (pos == 0) {
    std::span<const uint8_t> head;
    const uint32_t read = ViewAt(hit, data, 0, 6, head);
    if (read != kHitBytesRead) return StatusOfRead(read);
    hit.scratch[kIsXml] = BytesAre(head, 0, "<?xml") && (head[5] == ' ' || head[5] == '?');
  }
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
      if (b[at] == 0) return hit.scratch[kIsXml] ? EndXml(hit) : kHitRejected;
      if (b[at] == '>' && hit.scratch[kIsXml]) {
        const uint64_t close = EndAfter(b, at, pos);
        hit.scratch[kLastCloseLow] = static_cast<uint32_t>(close);
        hit.scratch[kLastCloseHigh] = static_cast<uint32_t>(close >> 32);
      }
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
    hit.read_offset = pos;
  }
}

}  // namespace salvor::size_rules
