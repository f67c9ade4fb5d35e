#include "carving/docs/document_text.h"
#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

// Walks the block headers of a RAR 1.5-4.x archive up to its end-of-archive block. The walk
// position is read_offset alone, so a deferred hit simply goes on from there.
uint32_t Rar(CarvedHit& hit, const HitData& data) {
  constexpr uint8_t kEndBlock = 0x7B;
  for (;;) {
    std::span<const uint8_t> b;
    const uint32_t read = ViewAt(hit, data, hit.read_offset, 16, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    const uint8_t type = b[2];
    const uint16_t flags = Le16(b, 3);
    const uint16_t head_size = Le16(b, 5);
    // An end block with a data checksum or volume number is longer than 7 bytes and is
    // still the end.
    if (type == kEndBlock && head_size >= 7) {
      hit.size = hit.read_offset + head_size;
      // The first entries name the archive; they are read from what memory still holds.
      CarvedHit probe = hit;
      std::span<const uint8_t> start;
      if (ViewUpTo(probe, data, 0, static_cast<uint32_t>(std::min<uint64_t>(hit.size, 0x100000)),
                   start) == kHitBytesRead)
        docs::ExtractDocumentMetadata(hit, start, docs::DocumentCodePage());
      return kHitSized;
    }
    if (type != 0x72 && type != 0x73 && type != 0x74 && type != 0x7A && type != kEndBlock) {
      return kHitRejected;
    }
    if (head_size == 0) return kHitRejected;
    uint64_t next = hit.read_offset + head_size;
    if (flags & 0x8000) next += Le32(b, 7);  // the block's data follows its header
    hit.read_offset = next;
  }
}

}  // namespace salvor::size_rules
