// The video editions' scan: instead of offering every sector to the ordinary handlers, the
// handling thread gives each 8 MiB buffer to the stream handlers that are switched on
// (MP4/MOV, MTS), which record the pieces of videos they meet; when the scan has ended
// normally each handler rebuilds its videos into one result partition.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/config.h"
#include "carving/hit_entry.h"
#include "device/part_info.h"
#include "scan/pipeline.h"

namespace salvor {

// Which stream handlers a scan runs, from the settings of the edition.
struct VideoScanOptions {
  bool mov = false;  // MovFragRecovery
  bool mts = false;  // MtsFragRecovery
  VideoSampleSwitches samples;
  // How long the main window is given to show its reassembly note (0: no window).
  uint32_t reassembly_pause_ms = 0;
  bool any() const { return mov || mts; }
};
VideoScanOptions VideoOptionsFromSettings();

// One buffer while the stream handlers examine it. Every handler adds its findings to
// `hits`, which becomes the block's entry in the session's found-item index.
struct VideoBuffer {
  const uint8_t* data = nullptr;  // kBlockDataBytes bytes
  uint64_t lba = 0;
  ScanSession& session;
  HitList& hits;
};

// One stream family's part of the video scan.
class VideoStreamHandler {
 public:
  virtual ~VideoStreamHandler() = default;
  virtual void ScanStarts(ScanSession& /*session*/) {}
  virtual void HandleBuffer(VideoBuffer& buffer) = 0;
  // After the buffer's hits have been stored in the index (deferred hits complete here).
  virtual void BufferStored(VideoBuffer& /*buffer*/) {}
  virtual void ScanEnds(ScanSession& /*session*/) {}
  // At the end of a scan that was not stopped: adds the rebuilt videos to `videos`.
  virtual void Reassemble(ScanSession& session, PartInfo& videos) = 0;
};

// The handlers the options ask for, MP4/MOV first.
std::vector<std::unique_ptr<VideoStreamHandler>> MakeVideoStreamHandlers(
    const VideoScanOptions& options);

// Examines one buffer taken from the ring with every handler, stores its hits in the
// found-item index and counts it as examined.
void HandleVideoBlock(ScanSession& session, const uint8_t* scan_block,
                      const std::vector<std::unique_ptr<VideoStreamHandler>>& handlers);

// The result partition the rebuilt videos go into ("VideoFile", fs_type 14).
PartInfo MakeVideoPartition(const PartInfo& device);

// The handling thread of the video editions.
void VideoFragmentScanHandThread(std::shared_ptr<ScanSession> session,
                                 const VideoScanOptions& options);

// Lends a scan the choice of VideoFragmentScanHandThread, on which every scan started
// while MovFragRecovery or MtsFragRecovery is on runs. The reassembly waits the scan's
// end_pause_ms first, so that a window can show its note.
void AddVideoEditions(ScanServices& services);

}  // namespace salvor
