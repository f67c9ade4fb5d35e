#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// Scratch words.
constexpr size_t kEndLow = 0;  // the end of the last "%%EOF" line found, 0 before one
constexpr size_t kEndHigh = 1;
constexpr uint32_t kStep = 0x10000;
constexpr size_t kTail = 8;  // bytes a step keeps for the next, so a marker across the seam is seen
// How far a document with incremental updates is followed.
constexpr uint64_t kMaxSize = 0x3000000;

uint64_t LastEnd(const CarvedHit& hit) {
  return hit.scratch[kEndLow] | (uint64_t{hit.scratch[kEndHigh]} << 32);
}

uint32_t Finish(CarvedHit& hit) {
  hit.size = LastEnd(hit);
  return hit.size == 0 ? kHitRejected : kHitSized;
}

// What follows an "%%EOF" line inside a document (an update's objects, a comment, a
// cross-reference table, line ends) is text; binary bytes there belong to something else.
bool ContinuesDocument(uint8_t c) {
  return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

}  // namespace

// A document ends with its last "%%EOF" line; updates append to it, so the search goes on
// past each one while the bytes after it read like more of the document, up to the next
// document's header or a bounded distance.
uint32_t Pdf(CarvedHit& hit, const HitData& data) {
  uint64_t pos = hit.read_offset;
  for (;;) {
    if (pos >= kMaxSize) return Finish(hit);
    std::span<const uint8_t> b;
    uint32_t read = ViewUpTo(hit, data, pos, kStep, b);
    if (read == kHitBytesRead && b.size() <= kTail) {
      // The data ends here: wait for the bytes behind it.
      read = ViewAt(hit, data, pos, kTail + 1, b);
    }
    if (read != kHitBytesRead) return read == kHitBytesNotYet ? kHitDeferred : Finish(hit);
    if (pos == 0 && !BytesAre(b, 0, "%PDF-")) return kHitRejected;
    for (size_t at = 0; at + kTail < b.size(); ++at) {
      if (b[at] != '%') continue;
      if (BytesAre(b, at, "%PDF-") && pos + at != 0) return Finish(hit);
      if (!BytesAre(b, at, "%%EOF")) continue;
      size_t after = at + 5;
      if (b[after] == '\r') ++after;
      if (b[after] == '\n') ++after;
      const uint64_t end = pos + after;
      hit.scratch[kEndLow] = static_cast<uint32_t>(end);
      hit.scratch[kEndHigh] = static_cast<uint32_t>(end >> 32);
      if (!ContinuesDocument(b[after])) return Finish(hit);
    }
    pos += b.size() - kTail;
    hit.read_offset = pos;
  }
}

}  // namespace salvor::size_rules
