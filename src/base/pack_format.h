// The scrambling of the resource pack, shared by the pack builder and the reader. Kept
// free of other project headers so the build-time tool can include it on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace salvor {

// Every 16-bit little-endian unit of Recovery.dat is XORed with this mask.
inline constexpr uint16_t kPackMask = 0xA35C;

// XORs each complete 16-bit little-endian unit with `mask`; a trailing odd byte stays as it
// is. The operation is its own inverse, so it both scrambles and descrambles.
inline void ScrambleUnits(uint8_t* data, size_t size, uint16_t mask) {
  const uint8_t lo = static_cast<uint8_t>(mask & 0xFF);
  const uint8_t hi = static_cast<uint8_t>(mask >> 8);
  for (size_t i = 0; i + 1 < size; i += 2) {
    data[i] ^= lo;
    data[i + 1] ^= hi;
  }
}

}  // namespace salvor
