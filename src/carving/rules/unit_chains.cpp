#include <algorithm>
#include <cstring>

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

}  // namespace

bool UnitStartsAt(std::span<const uint8_t> span, uint64_t span_length, uint64_t at) {
  if (at + 5 > span.size() || at + 4 > span_length) return false;
  const uint32_t e = Be32(span, at);
  if (e <= kMinUnit || e >= kMaxUnit || e > span_length - at - 4) return false;
  // The forbidden bit is clear and the unit type is not 0.
  const uint8_t header = span[at + 4];
  return (header & 0x80) == 0 && (header & 0x1F) != 0;
}

std::vector<SampleOffsetList> FindUnitChains(std::span<const uint8_t> span) {
  return FindUnitChains(span, span.size());
}

std::vector<SampleOffsetList> FindUnitChains(std::span<const uint8_t> head, uint64_t span_length) {
  std::vector<SampleOffsetList> chains;
  SampleOffsetList units;
  const size_t starts =
      static_cast<size_t>(std::min<uint64_t>({span_length, head.size(), kStartsExamined}));
  if (starts < 5) return chains;
  const uint8_t* bytes = head.data();
  const uint8_t* stop = bytes + (starts - 4);
  // Most positions of compressed data read far too long; the first byte tells.
  for (const uint8_t* p = bytes;
       (p = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(stop - p)))) !=
       nullptr;
       ++p) {
    // Inside a run of zeros only the last three positions can read a length above 2:
    // the run is crossed at once instead of one search per byte.
    if (p + 1 < stop && p[1] == 0) {
      const uint8_t* q = p + 1;
      while (q < stop && *q == 0) ++q;
      if (q - 3 > p) p = q - 3;
    }
    const size_t i = static_cast<size_t>(p - bytes);
    if (UnitStartsAt(head, span_length, i)) units.push_back(static_cast<uint32_t>(i));
  }
  if (!units.empty()) chains.push_back(std::move(units));
  return chains;
}

}  // namespace salvor
