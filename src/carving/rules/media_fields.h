// Big-endian field readers and the step read shared by the media size rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "carving/size_rules.h"

namespace salvor::size_rules::media {

// The `width`-byte (at most 8) big-endian value at `off`; 0 when it does not fit.
inline uint64_t BeUint(std::span<const uint8_t> b, size_t off, size_t width) {
  if (off > b.size() || width > b.size() - off) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | b[off + i];
  return v;
}
inline uint32_t Be16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(BeUint(b, off, 2));
}
inline uint32_t Be24(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(BeUint(b, off, 3));
}
inline uint32_t Be32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(BeUint(b, off, 4));
}
inline uint64_t Be64(std::span<const uint8_t> b, size_t off) {
  return BeUint(b, off, 8);
}

inline bool BytesAre(std::span<const uint8_t> b, size_t off, std::string_view text) {
  if (off > b.size() || text.size() > b.size() - off) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (b[off + i] != static_cast<uint8_t>(text[i])) return false;
  return true;
}

// Walk positions stay far below the point where sector arithmetic on them could wrap; a
// structure that claims more ends its walk there.
inline constexpr uint64_t kMaxWalkOffset = uint64_t{1} << 56;

// Whether `offset` + `step` is a position a walk may go on to.
inline bool CanAdvance(uint64_t offset, uint64_t step) {
  return step <= kMaxWalkOffset && offset <= kMaxWalkOffset - step;
}

// Reads `out.size()` bytes at `offset` from the file's first byte; the hit keeps the read,
// so a deferred rule resumes at it. Answers kHitBytesRead, kHitBytesNotYet or kHitBytesBad.
inline uint32_t ReadAt(CarvedHit& hit, const HitData& data, uint64_t offset,
                       std::span<uint8_t> out) {
  hit.read_offset = offset;
  hit.read_length = static_cast<uint32_t>(out.size());
  return ReadHitBytes(hit, data, out.data());
}

// The rule's status after a read that copied nothing.
inline uint32_t StatusOfRead(uint32_t read) {
  return read == kHitBytesNotYet ? kHitDeferred : kHitRejected;
}

// Saturating step of a scratch counter.
inline void CountUp(uint32_t& word) {
  if (word != UINT32_MAX) ++word;
}

}  // namespace salvor::size_rules::media
