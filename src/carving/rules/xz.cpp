#include <zlib.h>

#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint32_t kHeader = 12;  // magic, flags, CRC32
constexpr uint32_t kFooter = 12;  // CRC32, backward size, flags, "YZ"
constexpr uint32_t kStep = 65536;
constexpr uint64_t kMaxSize = 0x40000000;

// Scratch word: the stream flags of the header.
constexpr size_t kFlags = 0;

uint32_t Crc(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

}  // namespace

// An xz stream ends with a footer that repeats the header's flags, guards them with a
// CRC32 and points back at the index, whose first byte is 0. The first footer that passes
// all three checks ends the file.
uint32_t Xz(CarvedHit& hit, const HitData& data) {
  std::span<const uint8_t> b;
  if (hit.read_offset == 0) {
    const uint32_t read = ViewAt(hit, data, 0, kHeader, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (!BytesAre(b, 0,
                  std::string_view("\xFD"
                                   "7zXZ\0",
                                   6)) ||
        b[6] != 0 || b[7] > 0x0F || Crc(b.subspan(6, 2)) != Le32(b, 8))
      return kHitRejected;
    hit.scratch[kFlags] = Le16(b, 6);
    hit.read_offset = kHeader;
  }
  uint64_t pos = hit.read_offset;  // a multiple of four: footers are aligned
  for (;;) {
    if (pos > kMaxSize) return kHitRejected;
    const uint32_t read = ViewUpTo(hit, data, pos, kStep, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (b.size() < kFooter) {
      const uint32_t more = ViewAt(hit, data, pos, kFooter, b);
      if (more != kHitBytesRead) return StatusOfRead(more);
    }
    for (size_t at = 0; at + kFooter <= b.size(); at += 4) {
      if (b[at + 10] != 'Y' || b[at + 11] != 'Z') continue;
      const std::span<const uint8_t> footer = b.subspan(at, kFooter);
      if (Le16(footer, 8) != hit.scratch[kFlags] || Crc(footer.subspan(4, 6)) != Le32(footer, 0))
        continue;
      const uint64_t footer_at = pos + at;
      const uint64_t backward = (uint64_t{Le32(footer, 4)} + 1) * 4;
      if (backward > footer_at - kHeader) continue;
      std::span<const uint8_t> index;
      const uint32_t index_read = ViewAt(hit, data, footer_at - backward, 1, index);
      if (index_read == kHitBytesNotYet) {
        hit.read_offset = pos + at;
        return kHitDeferred;
      }
      if (index_read != kHitBytesRead || index[0] != 0) continue;
      hit.size = footer_at + kFooter;
      return kHitSized;
    }
    pos += (b.size() - kFooter + 4) / 4 * 4;
    hit.read_offset = pos;
  }
}

}  // namespace salvor::size_rules
