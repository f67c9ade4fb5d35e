// The MTS stream handler of the video scan: follows camcorder packet streams through the
// device, keeps their fragments in the found-item index and chains them into files.
#pragma once

#include <memory>

#include "video/video_scan.h"

namespace salvor {

std::unique_ptr<VideoStreamHandler> MakeMtsStreamHandler(const VideoScanOptions& options);

}  // namespace salvor
