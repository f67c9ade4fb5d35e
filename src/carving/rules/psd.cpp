#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// Scratch words.
constexpr size_t kStep = 0;  // 0: header; 1-3: the three length-prefixed sections; 4: image data
constexpr size_t kChannels = 1;
constexpr size_t kRows = 2;
constexpr size_t kRowBytes = 3;
constexpr uint32_t kImageData = 4;
constexpr uint64_t kMaxSize = 0x40000000;

}  // namespace

// The header gives the image's shape; the colour mode data, image resources and layer and
// mask sections state their lengths; the merged image data that ends the file is either
// raw (its size follows from the shape) or run-length coded (a table gives each row's
// bytes). Other compressions cannot be sized and are left alone.
uint32_t Psd(CarvedHit& hit, const HitData& data) {
  uint64_t pos = hit.read_offset;
  for (;;) {
    std::span<const uint8_t> b;
    uint32_t& step = hit.scratch[kStep];
    if (step == 0) {
      const uint32_t read = ViewAt(hit, data, 0, 26, b);
      if (read != kHitBytesRead) return StatusOfRead(read);
      const uint16_t channels = Be16(b, 12);
      const uint32_t rows = Be32(b, 14), columns = Be32(b, 18);
      const uint16_t depth = Be16(b, 22), mode = Be16(b, 24);
      if (!BytesAre(b, 0, "8BPS") || Be16(b, 4) != 1 || channels < 1 || channels > 56 || rows < 1 ||
          rows > 30000 || columns < 1 || columns > 30000 || mode > 9 ||
          (depth != 1 && depth != 8 && depth != 16 && depth != 32)) {
        return kHitRejected;
      }
      hit.scratch[kChannels] = channels;
      hit.scratch[kRows] = rows;
      hit.scratch[kRowBytes] = static_cast<uint32_t>((uint64_t{columns} * depth + 7) / 8);
      pos = 26;
      step = 1;
      continue;
    }
    if (pos > kMaxSize) return kHitRejected;
    if (step < kImageData) {
      const uint32_t read = ViewAt(hit, data, pos, 4, b);
      if (read != kHitBytesRead) return StatusOfRead(read);
      pos += 4ull + Be32(b, 0);
      ++step;
      continue;
    }
    uint32_t read = ViewAt(hit, data, pos, 2, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    const uint64_t lines = uint64_t{hit.scratch[kChannels]} * hit.scratch[kRows];
    const uint16_t compression = Be16(b, 0);
    uint64_t size = 0;
    if (compression == 0) {
      size = pos + 2 + lines * hit.scratch[kRowBytes];
    } else if (compression == 1) {
      read = ViewAt(hit, data, pos + 2, static_cast<uint32_t>(lines * 2), b);
      if (read != kHitBytesRead) {
        hit.read_offset = pos;
        return StatusOfRead(read);
      }
      uint64_t packed = 0;
      for (uint64_t i = 0; i < lines; ++i) packed += Be16(b, i * 2);
      size = pos + 2 + lines * 2 + packed;
    } else {
      return kHitRejected;
    }
    if (size > kMaxSize) return kHitRejected;
    hit.size = size;
    return kHitSized;
  }
}

}  // namespace salvor::size_rules
