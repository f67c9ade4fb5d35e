#include <array>
#include <bit>
#include <optional>

#include "carving/rules/media_fields.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint32_t kHeadBytes = 2048;
constexpr uint32_t kSegmentRoom = 32;

struct VarInt {
  size_t length = 0;
  uint64_t value = 0;
  bool unknown = false;  // every value bit set: a size the writer did not know
};

// An EBML variable-length size at `off`: its length is given by the first set bit of the
// first byte, and that marker bit is not part of the value.
std::optional<VarInt> ReadSize(std::span<const uint8_t> b, size_t off) {
  if (off >= b.size() || b[off] == 0) return std::nullopt;
  VarInt v;
  v.length = static_cast<size_t>(std::countl_zero(b[off])) + 1;  // 1..8
  if (v.length > b.size() - off) return std::nullopt;
  const uint64_t all = (uint64_t{1} << (7 * v.length)) - 1;
  v.value = media::BeUint(b, off, v.length) & all;
  v.unknown = v.value == all;
  return v;
}

}  // namespace

// Matroska and WebM: the EBML header, then one Segment element whose size covers the rest
// of the file.
uint32_t Matroska(CarvedHit& hit, const HitData& data) {
  using namespace media;
  std::array<uint8_t, kHeadBytes> b{};
  const uint32_t read = ReadAt(hit, data, 0, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  if (b[0] != 0x1A || b[1] != 0x45 || b[2] != 0xDF || b[3] != 0xA3) return kHitRejected;
  const auto header = ReadSize(b, 4);
  if (!header || header->unknown || header->value > kHeadBytes) return kHitRejected;
  const uint64_t e = 4 + header->length + header->value;
  if (e > kHeadBytes - kSegmentRoom) return kHitRejected;
  if (b[e] != 0x18 || b[e + 1] != 0x53 || b[e + 2] != 0x80 || b[e + 3] != 0x67) return kHitRejected;
  const auto segment = ReadSize(b, e + 4);
  if (!segment) return kHitRejected;
  // A live recording leaves the segment's size open: the file's end is not known.
  hit.size = segment->unknown ? 0 : e + 4 + segment->length + segment->value;
  return kHitSized;
}

}  // namespace salvor::size_rules
