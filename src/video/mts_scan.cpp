#include "video/mts_scan.h"

namespace salvor {

std::unique_ptr<VideoStreamHandler> MakeMtsStreamHandler(const VideoScanOptions& /*options*/) {
  return nullptr;
}

}  // namespace salvor
