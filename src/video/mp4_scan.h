// The MP4/MOV stream handler of the video scan: records ftyp, moov and mdat headers and
// where video samples seem to begin, and rebuilds each video whose moov sample table
// matches those positions.
#pragma once

#include <memory>

#include "video/video_scan.h"

namespace salvor {

// The largest moov atom the scan parses; larger ones are passed over.
inline constexpr uint32_t kMaxMoovSize = 0x2000000;

std::unique_ptr<VideoStreamHandler> MakeMp4StreamHandler(const VideoScanOptions& options);

}  // namespace salvor
