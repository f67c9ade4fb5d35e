// The exFAT geometry vote on any run summaries, found files and votes.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fs/exfat/exfat_geometry_vote.h"

namespace {

// Reads up to `bytes` bytes little-endian and moves `p` past them; at `end` it stops, leaving the
// high bytes zero. For example, 0x34 0x12 with bytes = 2 give 0x1234, but a lone 0x34 gives 0x34.
uint64_t Take(const uint8_t*& p, const uint8_t* end, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes && p < end; ++i) v |= uint64_t{*p++} << (8 * i);
  return v;
}

// Spreads the selector over types.size() + 1 choices, the last being the directory probe; with 3
// types, selector 7 gives 7 % 4 = 3, the directory probe, and selector 5 gives types[1].
uint8_t CodeOf(uint64_t selector) {
  const auto& types = salvor::kExfatProbeTypes;
  return selector % (types.size() + 1) == types.size() ? salvor::kExfatDirProbeCode
                                                       : types[selector % (types.size() + 1)];
}

void CheckRanges(const std::vector<salvor::ExfatHeapRange>& ranges, size_t n) {
  for (const auto& r : ranges)
    if (r.first > r.last || r.last >= n || r.spc == 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace salvor;
  // Three header bytes: the low bit of data[0] picks the test, and data[1] and data[2] set its
  // counts.
  if (size < 3) return 0;
  const uint8_t* p = data + 3;
  const uint8_t* end = data + size;
  if (data[0] & 1) {
    // Votes straight into the resolution.
    const uint32_t n = data[1] % 24;
    // Gives 1 << (data[2] % 16), or 0 when the remainder is 15; for example data[2] = 18 gives 4.
    const uint32_t spc = data[2] % 16 == 15 ? 0 : uint32_t{1} << (data[2] % 16);
    std::vector<ExfatGeometryVote> votes;
    while (p < end) {
      const uint32_t summary = static_cast<uint32_t>(Take(p, end, 1) % 32);
      const uint64_t origin = Take(p, end, 2) * 8;
      // Each vote takes up to 4 bytes: a summary index below 32, an origin that is a multiple of
      // 8, and a weight from 1 to 4.
      votes.push_back({summary, origin, static_cast<uint32_t>(Take(p, end, 1) % 4 + 1)});
    }
    const auto ranges = ResolveVotes(votes, n, spc);
    CheckRanges(ranges, n);
    return 0;
  }
  // Found files first, then summaries of 32 bytes with two probes each.
  std::vector<ExfatFoundFile> files;
  // Up to data[1] % 16 files, each taking up to 6 bytes.
  for (uint32_t i = 0; i < data[1] % 16 && p < end; ++i)
    files.push_back(
        {CodeOf(Take(p, end, 1)), Take(p, end, 3) * 8, static_cast<uint32_t>(Take(p, end, 2))});
  std::vector<ExfatDirSummary> runs;
  while (p < end) {
    ExfatDirSummary s;
    s.shape = static_cast<uint32_t>(Take(p, end, 1) % 3);
    s.lba = Take(p, end, 3) * 8;
    const uint64_t exponent = Take(p, end, 1) % 16;
    // An exponent of 15 gives a size of 0; otherwise 512 << e, so e = 3 gives 4096.
    s.smallest_dir_size = exponent == 15 ? 0 : uint32_t{512} << exponent;
    s.smallest_dir_count = static_cast<uint32_t>(Take(p, end, 1) % 12);
    s.sectors = 8;
    s.earliest_created = static_cast<uint32_t>(Take(p, end, 1));
    for (int k = 0; k < 2; ++k) {
      // Each summary takes up to 19 input bytes: 7 for its fields, then 6 for each of the two
      // probes.
      s.probes[s.probe_count++] = {CodeOf(Take(p, end, 1)), static_cast<uint32_t>(Take(p, end, 2)),
                                   static_cast<uint32_t>(Take(p, end, 2)),
                                   static_cast<uint32_t>(Take(p, end, 1))};
    }
    runs.push_back(s);
  }
  // Every group must lie within the runs and carry a power-of-two spc, which rules out 0.
  for (const auto& g : GroupByDirSize(runs))
    if (g.first > g.last || g.last >= runs.size() || !std::has_single_bit(g.spc)) __builtin_trap();
  CheckRanges(InferExfatGeometry(runs, files), runs.size());
  return 0;
}
