// Bounded little-endian field readers for on-disk structures: a field that does not fit
// the buffer reads as 0, so a truncated or crafted structure never reads past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace salvor {

// The `width`-byte (at most 8) little-endian value at `off`; 0 when it does not fit.
inline uint64_t LeUint(std::span<const uint8_t> b, size_t off, size_t width) {
  if (off > b.size() || width > b.size() - off) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{b[off + i]} << (8 * i);
  return v;
}
inline uint16_t Le16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(LeUint(b, off, 2));
}
inline uint32_t Le32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(LeUint(b, off, 4));
}
inline uint64_t Le64(std::span<const uint8_t> b, size_t off) {
  return LeUint(b, off, 8);
}

}  // namespace salvor
