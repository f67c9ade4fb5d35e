// The ISO media atom walk over any bytes, served whole and in small buffers so that the
// walk waits and resumes from its saved position.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "carving/rules/rules.h"
#include "carving/size_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace salvor;
  if (size < 1) return 0;
  // The first byte chooses the buffer size in sectors; the rest is the disk.
  const uint64_t block = 1 + data[0] % 16;
  std::vector<uint8_t> disk(data + 1, data + size);
  disk.resize((disk.size() + 511) / 512 * 512, 0);
  const uint64_t sectors = disk.size() / 512;
  if (sectors == 0) return 0;
  auto buffers = [&](uint64_t first, uint64_t count) {
    const uint64_t end = std::min(sectors, first + count);
    return HitData{disk.data() + first * 512, (end - first) * 512, first};
  };
  for (uint64_t perRun : {sectors, block}) {
    CarvedHit hit;
    hit.type_code = 72;
    uint32_t status = size_rules::IsoMedia(hit, buffers(0, perRun));
    for (int runs = 0; status == kHitDeferred; ++runs) {
      if (runs > 100000) __builtin_trap();
      const uint64_t first = hit.need_first_lba / perRun * perRun;
      if (hit.need_last_lba < hit.need_first_lba || hit.need_last_lba >= sectors) break;
      const uint64_t before = hit.read_offset;
      status = size_rules::IsoMedia(hit, buffers(first, hit.need_last_lba + 1 - first));
      if (status == kHitDeferred && hit.read_offset <= before) __builtin_trap();
    }
    if (status != kHitDeferred && status != kHitSized && status != kHitRejected) __builtin_trap();
    // The walk ends only after reading the 16 bytes where it stops.
    if (status == kHitSized && (hit.size + 16 > disk.size() || hit.type_code != 67))
      __builtin_trap();
  }
  return 0;
}
