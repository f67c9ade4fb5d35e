#include "carving/rules/exfat_dir_run.h"

#include <memory>
#include <vector>

#include "carving/rules/rules.h"

namespace salvor::size_rules {

// A run of exFAT directory entries: measured and summarised by the exFAT reader, reading
// through the hit so that a run reaching past the data waits for it. The read length
// grows in the hit, so a deferred run resumes where it stopped.
uint32_t ExfatDirRun(CarvedHit& hit, const HitData& data) {
  const HitByteReader read = [&](uint32_t length, std::vector<uint8_t>& out) -> int {
    out.resize(length);
    hit.readOffset = 0;
    hit.readLength = length;
    return static_cast<int>(ReadHitBytes(hit, data, out.data()));
  };
  uint32_t length = hit.readLength;
  auto note = std::make_shared<ExfatDirNote>();
  const int status = ExfatDirRunSize(hit.lba, length, read, note->summary);
  hit.readLength = length;
  if (status == kHitBytesDeferred) return kHitDeferred;
  if (status != kHitSizeKnown) return kHitRejected;
  hit.size = uint64_t{note->summary.Sectors} * 512;
  hit.annotation = std::move(note);
  return kHitSized;
}

}  // namespace salvor::size_rules
