#include "scan/reader.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/diagnostics.h"
#include "base/format.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/texts.h"
#include "base/threads.h"
#include "base/units.h"
#include "platform/platform.h"
#include "results/result_set.h"
#include "scan/examiner.h"
#include "scan/real_partitions.h"
#include "scan/scan_control.h"
#include "scan/schedule.h"
#include "scan/sector_classifier.h"

namespace salvor {

namespace {

// Call site of the tracked allocation, for the allocator's reports.
constexpr uint16_t kSiteFillMap = 405;

constexpr uint32_t kRingWaitMs = 100;
constexpr uint64_t kUnboundedLba = kUnboundedSectors;

int64_t NowSeconds() {
  return platform::NowUtcSeconds();
}

}  // namespace

namespace {
// The device went away: tell the main window (which pauses the scan and asks the user to
// reconnect), then wait a little before the next attempt.
void DeviceLost(ScanSession& session) {
  CurrentHost().DeviceLost();
  session.SleepUnlessStopped(session.services.device_retry_ms);
}
}  // namespace

void ReadBlock(ScanSession& session, DiskHandle& handle, uint64_t lba, uint8_t* block) {
  for (;;) {
    std::memset(block + kBlockDataBytes, 0, kScanBlockBytes - kBlockDataBytes);
    SetBlockTrailer(block, lba, false, kBlockSectors);
    if (!handle.IsOpen()) {
      bool opened = OpenFromPartInfo(handle, session.device);
      while (!opened) {
        DeviceLost(session);
        // A paused scan keeps the block for after the resume instead of losing it.
        if (session.State() == kScanPaused && !session.WaitWhilePaused()) break;
        if (session.StopRequested()) break;
        opened = OpenFromPartInfo(handle, session.device);
      }
      if (!opened) {
        std::memset(block, 0, kBlockDataBytes);
        return;
      }
    }
    bool ok;
    if (lba >= kUnboundedLba) {
      std::memset(block, 0, kBlockDataBytes);
      ok = true;
    } else {
      ok = ReadSectors(handle, lba, kBlockSectors, block);  // zero-fills what it cannot read
    }
    const bool gone = !ok && platform::IsDeviceGoneError(handle.last_error);
    // A block with a few bad sectors is still examined: its good sectors may hold the
    // structures that make a whole volume readable.
    SetBlockTrailer(block, lba, ok || (!gone && handle.sectors_read > 0),
                    ok ? 0 : (gone ? kBlockSectors : std::max<uint32_t>(handle.failed_sectors, 1)));
    if (!gone) return;
    Close(handle);
    DeviceLost(session);
    if (session.State() == kScanPaused && !session.WaitWhilePaused()) return;
    if (session.StopRequested()) return;
  }
}

std::u16string ReadErrorText(uint64_t failures, uint64_t failedSectors, uint64_t attempts,
                             bool usb) {
  if (failures == 0 || 20 * failures < attempts) return {};
  std::u16string text =
      Format16(Utf16ToUtf8(GetText(u"ScanEncountErr")).c_str(), static_cast<unsigned>(failures),
               Utf16ToUtf8(FormatBytes(failedSectors * kSectorSize)).c_str());
  if (usb) text += u"\n" + GetText(u"MaybeUsbPoorContact");
  return text;
}

namespace {
void ReadErrorCheck(const ScanSession& session) {
  const ReadCounters counters = session.reads.Values();
  const std::u16string text = ReadErrorText(counters.scan_failures, counters.scan_failed_sectors,
                                            counters.scan_attempts, OnUsbDevice(session.device));
  if (text.empty()) return;
  CurrentHost().ShowMessage(text);
  ReportEvent(23, FormatA("Disk scan error: %u / %u", static_cast<unsigned>(counters.scan_failures),
                          static_cast<unsigned>(counters.scan_attempts)));
}

void ReadLoop(ScanSession& session) {
  DiskHandle handle;
  handle.tally = &session.reads;
  if (!OpenFromPartInfo(handle, session.device)) {
    // Nothing can be read: say so and end the scan, so that neither thread waits forever
    // and the next scan is not refused.
    CurrentHost().ShowMessage(GetText(u"OpenFileFailed") + u" " + session.device.device_path);
    session.SetState(kScanStopRequested);
    session.reading_finished.store(true);
    session.reading_finished.notify_all();
    return;
  }
  session.reads.ResetScan();
  BlockScheduler scheduler(session.map, session.queue, session.range, session.sweep);
  const bool sampling = WantsSamplingPass(session.device);
  std::optional<uint64_t> lba = scheduler.NextBlock();
  while (lba && !session.StopRequested()) {
    if (session.State() == kScanPaused) {
      session.reader_paused.store(true);
      session.WaitWhilePaused();
    }
    session.reader_paused.store(false);
    if (session.StopRequested()) break;
    // The block is read straight into its ring slot; when the ring is full the reader
    // waits for the handler instead of spinning.
    uint8_t* slot = session.ring.AcquireWrite();
    while (!slot && !session.StopRequested()) {
      session.ring.WaitForSpace(kRingWaitMs);
      slot = session.ring.AcquireWrite();
    }
    if (!slot) break;
    session.sampling.store(sampling && scheduler.InSamplingPass());
    ReadBlock(session, handle, *lba, slot);
    {
      std::lock_guard<std::mutex> guard(session.order_lock);
      session.read_order.push_back(*lba);
    }
    session.ring.CommitWrite();
    lba = scheduler.NextBlock();
  }
  ReadErrorCheck(session);
  Close(handle);
  session.ChangeState(kScanRunning, kScanReadingDone);
  session.reading_finished.store(true);
  session.reading_finished.notify_all();
  session.ring.WakeAll();
}
}  // namespace

namespace {
// (Re)starts the scan clock; a pause pressed before it started still counts as a pause.
void StartScanClock(ScanSession& session) {
  session.clock.Start(NowSeconds());
  if (session.State() == kScanPaused) session.clock.Pause(NowSeconds());
}
}  // namespace

void ReaderThread(std::shared_ptr<ScanSession> session) {
  ScanSession& s = *session;
  ScanThreadCount counted(s);
  ThreadScope scope("ReaderThread");
  StartScanClock(s);
  if (s.results) s.results->Reset(SoftCfgOn(u"ClassifyFile") && s.classify);
  s.progress = ScanProgressRecord{};
  s.fat_dirs = WantsFatDirClassification(s.device);
  s.starts.Clear();
  s.starts.ClearFileStarts();
  const ScanServices& services = s.services;
  s.fs_context->Clear();
  s.file_runs.Clear();
  if (WantsFillMap(s.device)) s.fill_map = TrackedBuffer(s.device.sector_count, kSiteFillMap);

  bool loaded = false;
  if (s.device.save_data_path.empty() && services.find_saved_scan) {
    const std::u16string found = services.find_saved_scan(s.device);
    if (!found.empty() &&
        CurrentHost().MessageDialog(GetText(u"UseSaveData"), GetText(u"No"), GetText(u"Yes")))
      s.device.save_data_path = found;
  }
  if (!s.device.save_data_path.empty()) {
    loaded = services.load_saved_scan && services.load_saved_scan(s);
    if (!loaded) CurrentHost().ShowMessage(GetText(u"LoadSaveDataFailed"));
  }
  if (!loaded) {
    s.map.Reset(s.device.device_sectors);
    s.found.assign(s.map.Blocks(), HitList{});
  }
  s.range = SweepRangeOf(s.device);
  s.sweep = !IsQuickMode(s.mode);
  if (IsQuickMode(s.mode)) s.allocation = LoadAllocationInfo(s.device);
  BuildSchedule(s.device, s.settings, s.mode, s.allocation, s.queue);
  s.queued = s.queue.Snapshot();
  s.queued_blocks = s.queued.size();

  if (OptionOn(s.settings.show_while_scanning)) {
    std::vector<PartInfo> listed;
    RealPartitions(s.device, *s.devices, listed, s.starts, s.fs_context, s.results);
    ReportEvent(28, "Add real part info");
    StartScanClock(s);
  }

  StartExaminerThread(session);
  ReadLoop(s);
}

}  // namespace salvor
