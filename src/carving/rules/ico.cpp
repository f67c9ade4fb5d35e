#include <algorithm>

#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint32_t kHeader = 6;
constexpr uint32_t kEntry = 16;
constexpr uint32_t kMaxImages = 64;
constexpr uint64_t kMaxSize = 0x1000000;

}  // namespace

// An icon file: a directory of images, each with its size and offset; the file ends where
// the last image ends. Every image must start as a PNG or a bitmap header, which keeps
// the weak four-byte signature from carving arbitrary data.
uint32_t Ico(CarvedHit& hit, const HitData& data) {
  std::span<const uint8_t> b;
  uint32_t read = ViewAt(hit, data, 0, kHeader, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  const uint32_t count = Le16(b, 4);
  if (Le16(b, 0) != 0 || Le16(b, 2) != 1 || count == 0 || count > kMaxImages) return kHitRejected;
  const uint32_t directory_end = kHeader + kEntry * count;
  read = ViewAt(hit, data, 0, directory_end, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  std::array<uint64_t, kMaxImages> starts{};
  uint64_t end = directory_end;
  for (uint32_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> e = b.subspan(kHeader + kEntry * i, kEntry);
    const uint32_t planes = Le16(e, 4);
    const uint32_t bits = Le16(e, 6);
    const uint32_t bytes = Le32(e, 8);
    const uint32_t offset = Le32(e, 12);
    if (e[3] != 0 || planes > 1 || bits > 32 || bytes < 40 || offset < directory_end)
      return kHitRejected;
    starts[i] = offset;
    end = std::max<uint64_t>(end, uint64_t{offset} + bytes);
  }
  if (end > kMaxSize) return kHitRejected;
  for (uint32_t i = 0; i < count; ++i) {
    read = ViewAt(hit, data, starts[i], 8, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (!BytesAre(b, 0, "\x89PNG") && Le32(b, 0) != 40) return kHitRejected;
  }
  hit.size = end;
  return kHitSized;
}

}  // namespace salvor::size_rules
