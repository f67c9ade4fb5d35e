// The size rules of the carved file types: given a hit and data already in memory, each
// decides whether the file is plausible, how long it is and sometimes its precise type.
// A rule that needs bytes the scan has not read yet answers kHitDeferred and is run again,
// from its saved state, once the read window holds them.
#pragma once

#include <cstdint>

#include "carving/carved_hit.h"

namespace salvor {

// Scan data in memory: `bytes` bytes from sector `firstLba` on (a whole number of sectors).
struct HitData {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  uint64_t first_lba = 0;
};

// Results of ReadHitBytes.
inline constexpr uint32_t kHitBytesRead = 1;
inline constexpr uint32_t kHitBytesNotYet = 3;
inline constexpr uint32_t kHitBytesBad = 6;

// Runs the rule of the hit's current type code; writes the status into the hit and
// returns it (kHitNoSizeRule for a code without a rule).
uint32_t RunSizeRule(CarvedHit& hit, const HitData& data);

// Copies the read the hit asks for (read_offset, readLength) into `dest` when `data` holds
// it; otherwise records the sectors it needs and answers kHitBytesNotYet, or kHitBytesBad
// when it can never be served.
uint32_t ReadHitBytes(CarvedHit& hit, const HitData& data, uint8_t* dest);

// The same read without the copy: on kHitBytesRead `*view` points at the readLength bytes
// inside `data`, which stay valid as long as `data` does.
uint32_t ViewHitBytes(CarvedHit& hit, const HitData& data, const uint8_t** view);

}  // namespace salvor
