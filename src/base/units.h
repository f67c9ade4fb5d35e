// The sector as the unit of every disk address, and the unbounded size.
#pragma once

#include <cstdint>

namespace salvor {

inline constexpr uint32_t kSectorSize = 512;

// A sector count of 2^48 means "size unknown, any sector may be read"; every LBA at or
// above it reads as zeros.
inline constexpr uint64_t kUnboundedSectors = uint64_t{1} << 48;

// Regions smaller than this (50 MiB) never become device-list records.
inline constexpr uint64_t kRegionThreshold = 102400;

inline constexpr uint64_t SectorsToBytes(uint64_t sectors) { return sectors * kSectorSize; }

}  // namespace salvor
