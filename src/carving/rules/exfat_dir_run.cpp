#include "carving/rules/exfat_dir_run.h"

#include <cstring>
#include <memory>
#include <vector>

#include "carving/rules/rules.h"

namespace salvor::size_rules {

// A run of exFAT directory entries: measured and summarised by the exFAT reader, reading
// through the hit so that a run reaching past the data waits for it. The read length
// grows in the hit, so a deferred run resumes where it stopped.
uint32_t ExfatDirRun(CarvedHit& hit, const HitData& data) {
  // The run is read in growing steps from its start; each step copies only the bytes after
  // the previous one, which keeps a long run linear.
  const HitByteReader read = [&](uint32_t length, std::vector<uint8_t>& out) -> int {
    const uint32_t have = out.size() < length ? static_cast<uint32_t>(out.size()) : 0;
    hit.read_offset = have;
    hit.read_length = length - have;
    std::vector<uint8_t> tail(hit.read_length);
    const uint32_t status = ReadHitBytes(hit, data, tail.data());
    // A wait is for the whole run so far: the next attempt reads it from the start again.
    hit.read_offset = 0;
    hit.read_length = length;
    if (status != kHitBytesRead) {
      if (status == kHitBytesNotYet) hit.need_first_lba = hit.lba;
      return static_cast<int>(status);
    }
    out.resize(length);
    std::memcpy(out.data() + have, tail.data(), tail.size());
    return kHitBytesCopied;
  };
  uint32_t length = hit.read_length;
  auto note = std::make_shared<ExfatDirNote>();
  const int status = ExfatDirRunSize(hit.lba, length, read, note->summary);
  hit.read_length = length;
  if (status == kHitBytesDeferred) return kHitDeferred;
  if (status != kHitSizeKnown) return kHitRejected;
  hit.size = uint64_t{note->summary.sectors} * 512;
  hit.annotation = std::move(note);
  return kHitSized;
}

}  // namespace salvor::size_rules
