#include <algorithm>

#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"
#include "carving/video_marks.h"

namespace salvor::size_rules {

namespace {
constexpr uint32_t kMaxMoov = 0x2000000;
constexpr uint32_t kSpanBytes = 0x1FFFE00;
}  // namespace

// A sample cursor is a piece of a video, not a file of its own: only the video reassembly,
// which follows such pieces, can measure it. Carved alone it is rejected.
uint32_t VideoItem(CarvedHit& hit, const HitData& /*data*/) {
  hit.size = 0;
  return kHitRejected;
}

// The moov atom at read_offset of the hit's sector: its video samples' file offsets.
uint32_t MoovItem(CarvedHit& hit, const HitData& data) {
  hit.size = 0;
  // The first run keeps where the atom starts; a run after a wait starts from there.
  if (hit.scratch[0] == 0) {
    hit.scratch[0] = 1;
    hit.scratch[1] = static_cast<uint32_t>(hit.read_offset % 512);
  }
  const uint64_t start = hit.scratch[1];
  std::span<const uint8_t> head;
  if (uint32_t r = ViewAt(hit, data, start, 8, head); r != kHitBytesRead) return StatusOfRead(r);
  const uint32_t size = Be32(head, 0);
  if (size < 8 || size >= kMaxMoov || !BytesAre(head, 4, "moov")) return kHitRejected;
  std::span<const uint8_t> atom;
  if (uint32_t r = ViewAt(hit, data, start, size, atom); r != kHitBytesRead) return StatusOfRead(r);
  MoovSummary summary = ParseMoov(atom);
  if (!summary.ok) return kHitRejected;
  auto info = std::make_shared<MoovInfo>();
  info->position = hit.lba * 512 + start;
  info->size = size;
  info->created = summary.created;
  info->seconds = summary.seconds;
  info->samples = std::move(summary.samples);
  info->sizes = std::move(summary.sizes);
  hit.mark = std::move(info);
  return kHitSized;
}

// Unit chains in the 32 MiB span from the hit's sector (readLength may be shorter at the
// end of the device).
uint32_t ComputedRun(CarvedHit& hit, const HitData& data) {
  hit.size = 0;
  if (hit.read_length == 0 || hit.read_length > kSpanBytes) hit.read_length = kSpanBytes;
  std::span<const uint8_t> span;
  if (uint32_t r = ViewAt(hit, data, 0, hit.read_length, span); r != kHitBytesRead)
    return StatusOfRead(r);
  auto set = std::make_shared<SampleOffsetSet>();
  set->lists = FindUnitChains(span);
  if (set->lists.empty()) return kHitRejected;
  hit.mark = std::move(set);
  return kHitSized;
}

}  // namespace salvor::size_rules
