// Chooses the video-sample detectors of the MP4/MOV scan from a known-good clip of the same
// camera: the clip's moov tells where its video samples lie, and the first bytes of those
// samples tell which detectors would find them on a card.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/config.h"

namespace salvor {

// How many of the examined samples each detector would find.
struct VideoSampleCounts {
  uint32_t examined = 0;
  uint32_t sample_size = 0;  // length-prefixed units that run exactly to the sample's end
  uint32_t sample01 = 0;     // start code 00 00 01
  uint32_t sample02 = 0;     // a 2-byte unit (an access-unit delimiter)
  uint32_t sample20 = 0;     // a 32-, 36- or 40-byte unit, at a multiple of 4
};

struct VideoSampleProbe {
  std::string error;  // why the clip cannot be used; "" when it can
  VideoSampleSwitches switches;
  VideoSampleCounts counts;
  bool ok() const { return error.empty(); }
};

// Reads `out.size()` bytes at `offset` of the clip; false when they cannot all be read.
using ClipReader = std::function<bool(uint64_t offset, std::span<uint8_t> out)>;

// At most this many samples, from the first, are examined.
inline constexpr uint32_t kProbedSamples = 256;

// The detectors that find at least nine in ten of the clip's first samples. Refuses a clip
// that is not MP4/MOV, has no whole moov, no video track of at least five samples, samples
// outside the file, or samples no detector finds.
VideoSampleProbe ProbeVideoSample(const ClipReader& read, uint64_t clip_size);
VideoSampleProbe ProbeVideoSample(std::span<const uint8_t> clip);
// The clip at `path`, which must be a regular file; it is only read.
VideoSampleProbe ProbeVideoSampleFile(std::u16string_view path);

}  // namespace salvor
