#include "video/mp4_scan.h"

namespace salvor {

namespace {
class Mp4StreamHandler final : public VideoStreamHandler {
 public:
  explicit Mp4StreamHandler(const VideoScanOptions& options) : options_(options) {}
  void HandleBuffer(VideoBuffer& /*buffer*/) override {}
  void Reassemble(ScanSession& /*session*/, PartInfo& /*videos*/) override {}

 private:
  VideoScanOptions options_;
};
}  // namespace

std::unique_ptr<VideoStreamHandler> MakeMp4StreamHandler(const VideoScanOptions& options) {
  return std::make_unique<Mp4StreamHandler>(options);
}

}  // namespace salvor
