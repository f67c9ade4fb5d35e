// The MTS stream handler of the video scan.
#pragma once

#include <memory>

#include "video/video_scan.h"

namespace salvor {

// Null while this build has no MTS handler.
std::unique_ptr<VideoStreamHandler> MakeMtsStreamHandler(const VideoScanOptions& options);

}  // namespace salvor
