// Chains the fragments of camcorder recordings whose packet counters and arrival times
// continue each other into files, offered in a result partition of their own.
#pragma once

#include <cstdint>
#include <vector>

#include "carving/hit_entry.h"
#include "device/part_info.h"
#include "video/mts_scanner.h"

namespace salvor {

struct MtsExtent {
  uint64_t first_lba = 0;
  uint64_t sectors = 0;
};

// One rebuilt recording: its fragments in playing order and what the file is made of.
struct MtsClip {
  std::vector<const MtsFragment*> fragments;
  std::vector<MtsExtent> extents;
  uint64_t size = 0;  // bytes from the first packet to the end of the last
  uint32_t first_packet_offset = 0;
};

// Rebuilt recordings of at most this size are dropped.
inline constexpr uint64_t kMtsSmallestClip = 0x100000;

// Chains the fragment items of `items` (block order); clips of kMtsSmallestClip or less
// are left out. The fragments stay owned by `items`.
std::vector<MtsClip> ChainMtsFragments(const HitList& items);

// Adds one `mts` file per clip to the result partition `videos`; answers how many.
uint32_t AddMtsClips(const std::vector<MtsClip>& clips, PartInfo& videos);

// The result partition for the scanned `device`: one `mts` file per rebuilt clip. False
// (and `out` untouched) when nothing was rebuilt.
bool ReassembleMts(const HitList& items, const PartInfo& device, PartInfo& out);

}  // namespace salvor
