// The sector as the unit of every disk address, the addresses that lie on no device, and the
// unbounded size.
#pragma once

#include <cstdint>

namespace salvor {

inline constexpr uint32_t kSectorSize = 512;

// Addresses at or above 2^48 lie on no device: they read as zeros without touching it. A
// run placed there is a sparse run (a hole of a sparse file, or data that has no place on
// the disk).
inline constexpr uint64_t kSparseLba = uint64_t{1} << 48;
inline constexpr bool IsSparseLba(uint64_t lba) {
  return lba >= kSparseLba;
}

// A sector count of 2^48 means "size unknown, any sector may be read".
inline constexpr uint64_t kUnboundedSectors = kSparseLba;

// Regions smaller than this (50 MiB) never become device-list records.
inline constexpr uint64_t kRegionThreshold = 102400;

inline constexpr uint64_t SectorsToBytes(uint64_t sectors) {
  return sectors * kSectorSize;
}

}  // namespace salvor
