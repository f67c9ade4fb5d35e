#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// Scratch words.
constexpr size_t kStarted = 0;  // the header was read
constexpr size_t kState = 1;    // what the byte at the walk position is: one of below
constexpr uint32_t kBlockStart = 0;
constexpr uint32_t kSubBlocks = 1;
constexpr uint32_t kCodeSize = 2;  // an image's LZW minimum code size
constexpr uint64_t kMaxSize = 0x10000000;

}  // namespace

// Reads the header, logical screen and global colour table, then walks the blocks:
// extensions and images (descriptor, local colour table, LZW code size) with their data
// sub-blocks, up to the trailer byte 0x3B.
uint32_t Gif(CarvedHit& hit, const HitData& data) {
  uint64_t pos = hit.read_offset;
  if (!hit.scratch[kStarted]) {
    std::span<const uint8_t> b;
    const uint32_t read = ViewAt(hit, data, 0, 13, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (!BytesAre(b, 0, "GIF8") || (b[4] != '7' && b[4] != '9') || b[5] != 'a') {
      return kHitRejected;
    }
    pos = 13;
    if (b[10] & 0x80) pos += 3ull << ((b[10] & 7) + 1);
    hit.scratch[kStarted] = 1;
  }
  for (;;) {
    if (pos > kMaxSize) return kHitRejected;
    std::span<const uint8_t> b;
    uint32_t read = ViewAt(hit, data, pos, 1, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (hit.scratch[kState] == kSubBlocks) {
      pos += 1ull + b[0];
      if (b[0] == 0) hit.scratch[kState] = kBlockStart;
      continue;
    }
    if (hit.scratch[kState] == kCodeSize) {
      if (b[0] < 1 || b[0] > 12) return kHitRejected;
      pos += 1;
      hit.scratch[kState] = kSubBlocks;
      continue;
    }
    switch (b[0]) {
      case 0x3B:
        hit.size = pos + 1;
        return kHitSized;
      case 0x21:  // extension: label, then sub-blocks
        pos += 2;
        hit.scratch[kState] = kSubBlocks;
        break;
      case 0x2C:  // image: descriptor, local colour table, then the LZW code size
        read = ViewAt(hit, data, pos, 10, b);
        if (read != kHitBytesRead) return StatusOfRead(read);
        pos += 10;
        if (b[9] & 0x80) pos += 3ull << ((b[9] & 7) + 1);
        hit.scratch[kState] = kCodeSize;
        break;
      default:
        return kHitRejected;
    }
  }
}

}  // namespace salvor::size_rules
