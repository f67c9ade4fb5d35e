/*
 * Runs the video editions' handling thread. Buffers are taken from the ring one at a time and
 * handed to each stream handler that is switched on; each block's hits are stored in the session's
 * found index, and the block is marked examined. Once reading has ended, each handler gets
 * ScanEnds, and the thread waits for the reader's finished flag before rewriting the block map.
 * Unless the scan was stopped, each handler then rebuilds its videos into one carved partition,
 * which becomes the session's result only if it holds files. Handlers are called in a fixed order:
 * ScanStarts, then HandleBuffer and BufferStored for each block, then ScanEnds, then Reassemble.
 */
#include "video/video_scan.h"

#include "base/diagnostics.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/texts.h"
#include "base/threads.h"
#include "device/status_mailbox.h"
#include "platform/platform.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/progress.h"
#include "video/mp4_scan.h"
#include "video/mts_scan.h"

namespace salvor {

namespace {
// A new block wakes the handler at once; the bound only matters when reading has just
// ended, and then the rebuilding should not wait for it.
constexpr uint32_t kPollMs = 10;
// The type folder of rebuilt MP4/MOV videos.
constexpr uint8_t kMovFolder = 67;

// A setting is on only when its value is exactly "1". An empty value, a missing setting or any
// other text counts as off.
bool SettingOn(std::u16string_view key) {
  return SettingValue(key) == u"1";
}
}  // namespace

VideoScanOptions VideoOptionsFromSettings() {
  VideoScanOptions options;
  options.mov = SettingOn(u"MovFragRecovery");
  options.mts = SettingOn(u"MtsFragRecovery");
  options.samples = VideoSamples();
  return options;
}

std::vector<std::unique_ptr<VideoStreamHandler>> MakeVideoStreamHandlers(
    const VideoScanOptions& options) {
  std::vector<std::unique_ptr<VideoStreamHandler>> handlers;
  if (options.mov) handlers.push_back(MakeMp4StreamHandler(options));
  if (options.mts) {
    // MakeMtsStreamHandler may return null, and then no MTS handler runs even though the option is
    // on.
    if (auto mts = MakeMtsStreamHandler(options)) handlers.push_back(std::move(mts));
  }
  return handlers;
}

void HandleVideoBlock(ScanSession& session, const uint8_t* scan_block,
                      const std::vector<std::unique_ptr<VideoStreamHandler>>& handlers) {
  // A block whose read failed gets no handling, no stored hits and no examined mark, and its map
  // entry is left as it was.
  if (!BlockReadOk(scan_block)) return;
  HitList hits;
  VideoBuffer buffer{scan_block, BlockLba(scan_block), session, hits};
  for (const auto& handler : handlers) handler->HandleBuffer(buffer);
  // Only hits below kFirstMarkCode that were not rejected are counted in the progress figures.
  for (const HitEntry& h : hits)
    if (h.type_code < kFirstMarkCode && h.status != kHitRejected)
      session.progress.Count(h.type_code);
  // The LBA is turned into a block index. A block at or past the end of found still gets its
  // examined mark, but it has no entry to store hits in and gets no BufferStored call.
  const uint64_t block_number = buffer.lba / kBlockSectors;
  if (block_number < session.found.size()) {
    session.found[block_number] = std::move(hits);
    // Deferred hits of this or earlier buffers may finish now and update their entries.
    VideoBuffer stored{scan_block, buffer.lba, session, session.found[block_number]};
    for (const auto& handler : handlers) handler->BufferStored(stored);
  }
  session.map.Set(block_number, BlockMap::kExamined);
  session.progress.examined += kBlockSectors;
  PostProgress(*session.status, session.progress);
}

PartInfo MakeVideoPartition(const PartInfo& device) {
  PartInfo videos;
  videos.label = GetText(u"VideoFile");
  videos.fs_type = FsType::Carved;
  videos.device_path = device.device_path;
  CreateRootAndLost(videos);
  return videos;
}

void VideoFragmentScanHandThread(std::shared_ptr<ScanSession> session,
                                 const VideoScanOptions& options) {
  ThreadScope scope("VideoFragmentScanHandThread");
  ScanSession& s = *session;
  s.progress = ScanProgressRecord{};
  s.progress.total = s.device.sector_count;
  s.at_start = 0;
  PostProgress(*s.status, s.progress);

  const auto handlers = MakeVideoStreamHandlers(options);
  for (const auto& h : handlers) h->ScanStarts(s);
  while (!s.StopRequested()) {
    // The flag is loaded before the ring is tried. If it was already true, every block had been
    // queued, so an empty ring means the work is done. Loading the flag after the empty acquire
    // could end the loop while a block pushed just before the flag still waits.
    const bool reading_done = s.reading_finished.load();
    if (const uint8_t* block = s.ring.AcquireRead()) {
      HandleVideoBlock(s, block, handlers);
      s.ring.ReleaseRead();
      continue;
    }
    if (reading_done) break;
    s.ring.WaitForBlock(kPollMs);
  }
  for (const auto& h : handlers) h->ScanEnds(s);
  // The map is rewritten only after the reader has set reading_finished, so no block is taken
  // after the rewrite.
  s.reading_finished.wait(false);
  // Blocks the reader took but this thread never examined, for example after a stop, go back to
  // not-read.
  s.map.Replace(BlockMap::kTaken, BlockMap::kNotRead);

  // A stopped scan does not reassemble.
  if (s.StopRequested()) return;
  s.SetState(kScanRunning);
  CurrentHost().EndProcessingStarts();
  if (options.reassembly_pause_ms != 0) s.SleepUnlessStopped(options.reassembly_pause_ms);
  s.status->PostText(GetText(u"HandFoundInfo"), GetText(u"ReassemVideo"));
  PartInfo videos = MakeVideoPartition(s.device);
  for (const auto& h : handlers) h->Reassemble(s, videos);
  LinkTree(videos, false);
  uint32_t files = 0;
  uint32_t rebuilt = 0;
  TableOf(videos).ForEachNode([&](const FileNode& node) {
    if (node.IsDir()) return;
    ++files;
    // The bool adds 0 or 1, so rebuilt counts the files whose parent is the MP4/MOV type folder.
    rebuilt += node.parent == kMovFolder;
  });
  ReportEvent(26, FormatA("Rebuild mov: %u", rebuilt));
  std::vector<PartInfo> list;
  // An empty partition is not offered; in that case the session's partitions become an empty list.
  if (files > 0) list.push_back(std::move(videos));
  s.end_processing_ran = true;
  s.partitions = list;
  if (s.results) s.results->Rebuild(std::move(list));
  CurrentHost().ScanFinished();
  s.ChangeState(kScanRunning, kScanReadingDone);
}

void AddVideoEditions(ScanServices& services) {
  services.hand_thread_for =
      [](const ScanSession& session) -> std::function<void(std::shared_ptr<ScanSession>)> {
    VideoScanOptions options = VideoOptionsFromSettings();
    // The reassembly's note waits as long as the end processing's.
    options.reassembly_pause_ms = session.services.end_pause_ms;
    // An empty function means this edition supplies no handling thread when neither MOV nor MTS
    // recovery is switched on.
    if (!options.any()) return {};
    return [options](std::shared_ptr<ScanSession> session) {
      VideoFragmentScanHandThread(std::move(session), options);
    };
  };
}

}  // namespace salvor
