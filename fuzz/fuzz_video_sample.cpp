// The sample-clip probe over arbitrary bytes: its atom walk, the moov and the samples' heads.
#include <cstdint>

#include "video/video_sample_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)salvor::ProbeVideoSample(std::span<const uint8_t>(data, size));
  return 0;
}
