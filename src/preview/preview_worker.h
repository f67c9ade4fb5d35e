// The preview worker: one background thread that reads found files through their extents
// and turns them into preview packets for the preview window and thumbnails for the
// picture list, so that the windows never wait for the device.
//
// How a front end uses it:
//   1. Create one worker, owned by the main window (or the command), with the result set
//      and a PictureDecoder (src/imaging's QtPictureDecoder):
//        preview::PreviewWorker worker(results, decoder);
//   2. Register the callbacks before the first request. Both run on the worker's thread:
//      post what they get to the user-interface thread (a queued call), never block.
//        worker.SetPacketHandler([](NodeRef ref, preview::PreviewPacket packet) {...});
//        worker.SetThumbnailHandler([](NodeRef ref) {...});   // optional
//      Windows registered with the result set are also told Host::ThumbnailReady (slot
//      reference, number) for every thumbnail made.
//   3. Request: RequestPreview(ref) when the preview window opens or changes file (the
//      window first shows its waiting text: PreviewWindow::ShowWaiting, then the packet:
//      ShowPacket; for videos and sounds it gets a player instead, see player_plugin.h);
//      RequestThumbnail(node, ref) for every picture-list item as it is drawn (cheap when
//      nothing is to be done); ClearThumbnailQueue() whenever the results are reset.
//      A made thumbnail hangs on the node: node->thumbnail.Get().
//   4. Shutdown (or destroy the worker) before the result set goes away; it waits for the
//      job in hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "preview/picture_decoder.h"
#include "preview/preview_packet.h"
#include "results/result_set.h"

namespace salvor::preview {

// One entry of the worker's queue.
struct PreviewJob {
  enum Kind : uint8_t { kThumbnail = 0, kPreview = 1 };
  uint8_t kind = kThumbnail;
  NodeRef ref;
  uint64_t size = 0;
  uint32_t type_code = 0;
  uint64_t start_lba = 0;
  bool resident = false;
  std::shared_ptr<FileNode> node;  // keeps the node's table alive while queued
};

// Reads the first `length` bytes of a found file into `buffer`; answers how many.
using FileReader = std::function<uint64_t(NodeRef ref, uint8_t* buffer, uint64_t length)>;

class PreviewWorker {
 public:
  // Jobs kept at most when one is taken; older thumbnails are dropped.
  static constexpr size_t kQueueLimit = 256;
  // Document thumbnails keep this many UTF-16 units of their text.
  static constexpr size_t kThumbnailTextUnits = 256;

  struct Options {
    // Empty: the found file is read from the current device.
    FileReader reader;
    // The code page of 8-bit texts; empty: the configured document code page.
    std::function<uint32_t()> code_page;
    uint32_t thumbnail_width = 160;
    uint32_t thumbnail_height = 160;
    // False: no thread; the owner drives the queue with RunNext (the command line).
    bool start_thread = true;
  };

  using PacketHandler = std::function<void(NodeRef ref, PreviewPacket packet)>;
  using ThumbnailHandler = std::function<void(NodeRef ref)>;

  PreviewWorker(ResultSet& results, std::shared_ptr<const PictureDecoder> decoder);
  PreviewWorker(ResultSet& results, std::shared_ptr<const PictureDecoder> decoder, Options options);
  ~PreviewWorker();
  PreviewWorker(const PreviewWorker&) = delete;
  PreviewWorker& operator=(const PreviewWorker&) = delete;

  void SetPacketHandler(PacketHandler handler);
  void SetThumbnailHandler(ThumbnailHandler handler);

  // Queues a preview of the file; replaces a preview still waiting. False when the
  // reference names no live node.
  bool RequestPreview(NodeRef ref);
  // Queues a thumbnail when the node qualifies and has none yet; true when one is queued
  // or already made.
  bool RequestThumbnail(const std::shared_ptr<FileNode>& node, NodeRef ref);
  // Empties the queue; queued nodes go back to "not tried".
  void ClearThumbnailQueue();
  // Stops the thread after the job in hand; later requests are ignored.
  void Shutdown();

  // Takes the next job as the thread does and runs it on the calling thread; false when
  // the queue was empty. For owners without the thread.
  bool RunNext();
  // A copy of the queue, oldest first.
  std::vector<PreviewJob> QueuedJobs() const;

 private:
  std::optional<PreviewJob> TakeLocked();
  void Loop();
  void Run(const PreviewJob& job);
  void RunPreview(const PreviewJob& job);
  void RunThumbnail(const PreviewJob& job);
  uint64_t Read(const PreviewJob& job, std::vector<uint8_t>& data, uint64_t length);
  uint32_t CodePage() const;

  ResultSet& results_;
  std::shared_ptr<const PictureDecoder> decoder_;
  Options options_;

  mutable std::mutex lock_;  // the queue lock
  std::condition_variable wake_;
  std::deque<PreviewJob> queue_;
  bool stopping_ = false;
  PacketHandler packet_handler_;
  ThumbnailHandler thumbnail_handler_;
  std::thread thread_;
};

}  // namespace salvor::preview
