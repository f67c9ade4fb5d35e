#include <algorithm>

#include "carving/rules/rule_bytes.h"
#include "carving/video_marks.h"

namespace salvor {

namespace {
using size_rules::Be32;

// H.264 and H.265 samples in MP4/MOV are length-prefixed units. Camera frames are large,
// but the units of quiet scenes and of low-rate clips are a few bytes to a few hundred,
// and muxers put an audio chunk after every frame or two, so a sample start is often a
// lone unit: each plausible unit counts, and its header byte must be a unit header.
constexpr uint32_t kMinUnit = 2;
constexpr uint32_t kMaxUnit = 0x200000;
// Positions in the span's first buffer; the spans of the following buffers cover the rest.
constexpr size_t kStartsExamined = 0x800000;

bool UnitAt(std::span<const uint8_t> span, uint64_t at) {
  if (at + 5 > span.size()) return false;
  const uint32_t e = Be32(span, at);
  if (e <= kMinUnit || e >= kMaxUnit || e > span.size() - at - 4) return false;
  // The forbidden bit is clear and the unit type is not 0.
  const uint8_t header = span[at + 4];
  return (header & 0x80) == 0 && (header & 0x1F) != 0;
}
}  // namespace

std::vector<SampleOffsetList> FindUnitChains(std::span<const uint8_t> span) {
  std::vector<SampleOffsetList> chains;
  SampleOffsetList units;
  const size_t starts = std::min(span.size(), kStartsExamined);
  for (size_t i = 0; i + 5 <= starts; ++i) {
    // Most positions of compressed data read far too long; the first byte tells.
    if (span[i] != 0) continue;
    if (UnitAt(span, i)) units.push_back(static_cast<uint32_t>(i));
  }
  if (!units.empty()) chains.push_back(std::move(units));
  return chains;
}

}  // namespace salvor
