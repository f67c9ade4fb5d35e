/*
 * Runs a disk scan on two threads that share one ScanSession. The reader (DiskScanAndViewThread,
 * then ReadLoop) prepares the session and asks BlockScheduler for each next block: queued requests
 * first, then, outside quick mode, a forward sweep. It reads each block straight into a BlockRing
 * slot, behind which a trailer carries the LBA, a success flag and a failed-sector count. The
 * handler thread (DiskFileScanHandThread) takes blocks oldest first, feeds every sector to the
 * registered handlers, stores each block's hits in session.found and marks the BlockMap; once
 * reading ends it offers a save, builds the partition list from the hits and rebuilds the result
 * set. The state cell, scan clock, hooks, handler and loader tables are process-wide, and
 * StartScanThread joins any earlier pair of threads before starting a new one.
 */
#include "scan/pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/diagnostics.h"
#include "base/format.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/texts.h"
#include "base/threads.h"
#include "base/units.h"
#include "device/enumeration.h"
#include "device/status_mailbox.h"
#include "fs/fat/fat_relocate.h"
#include "fs/ntfs/indx.h"
#include "platform/platform.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/real_partitions.h"
#include "scan/target_folder.h"

namespace salvor {

namespace {

// Call sites of the tracked allocations, for the allocator's reports.
constexpr uint16_t kSiteRing = 401;
constexpr uint16_t kSiteBlockMap = 402;
constexpr uint16_t kSiteFillMap = 405;

// Step for every polled sleep and bounded wait here, so a stop or pause is noticed within about
// this many milliseconds.
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kPausePollMs = 1000;
// ReadBlock does not read blocks at or past this LBA; it zero-fills them and marks them as read.
constexpr uint64_t kUnboundedLba = kUnboundedSectors;

// Wait after a device loss before the next open attempt; only the pipeline_testing setters change
// it.
std::atomic<uint32_t> g_device_retry_ms{1000};
// Sleep between posting kMsgEndProcessingStarts and starting the end-of-scan parsing.
std::atomic<uint32_t> g_end_pause_ms{500};

// Function-local statics, so the locks and the session record exist on first use whatever the
// order of static initialisation. SessionLock guards SessionRecord.
std::mutex& SessionLock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<ScanSession>& SessionRecord() {
  static std::shared_ptr<ScanSession> session;
  return session;
}

std::mutex& ThreadLock() {
  static std::mutex lock;
  return lock;
}
// Both thread objects are touched only under ThreadLock; WaitForScanThreads moves them out before
// joining.
std::thread g_scan_thread;
std::thread g_hand_thread;
// Counted up before a scan thread is created and down as its last step.
std::atomic<int> g_scan_threads{0};
// Each scan thread function declares one of these first, so the decrement is its very last step
// and ScanThreadsRunning stays true until everything else in the thread has finished.
struct ScanThreadCount {
  ~ScanThreadCount() { g_scan_threads.fetch_sub(1); }
};

std::mutex& HandlerLock() {
  static std::mutex lock;
  return lock;
}
// One list per HandlerStage value; HandlerSnapshot runs stage 0 handlers before stage 1 handlers.
std::vector<std::shared_ptr<SectorHandler>> g_handlers[2];

std::mutex& LoaderLock() {
  static std::mutex lock;
  return lock;
}
// Indexed by FsType. A type of 32 or more can have no loader: setting one is ignored, and
// LoadAllocationInfo returns nothing for it.
AllocationInfoLoader g_loaders[32];

int64_t NowSeconds() {
  return platform::NowUtcSeconds();
}

// memcpy reads a native-order word at any alignment; the block trailer is written and read only
// through this pair.
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void Put32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}

// Sleeps `ms` in short steps, waking early once the scan is stopped.
void SleepUnlessStopped(uint32_t ms) {
  // Example: ms 250 sleeps 100, 100, then 50 ms, checking for a stop before each step.
  for (uint32_t slept = 0; slept < ms && ScanState() != kScanStopRequested; slept += kPollMs)
    platform::SleepMs(std::min(kPollMs, ms - slept));
}

}  // namespace

// Folder and desktop targets count only when their path has more than three characters; any other
// kind never does.
bool IsPathTarget(const PartInfo& device) {
  return (device.Kind == kKindFolder || device.Kind == kKindDesktop) &&
         device.TargetPath.size() > 3;
}

namespace pipeline_testing {
void SetDeviceRetryIntervalMs(uint32_t ms) {
  g_device_retry_ms.store(ms);
}
void SetEndProcessingPauseMs(uint32_t ms) {
  g_end_pause_ms.store(ms);
}
}  // namespace pipeline_testing

// ---- State and clock ------------------------------------------------------------------

std::atomic<uint32_t>& ScanStateCell() {
  // Starts as kScanReadingDone, the value both threads leave behind when a scan finishes normally.
  static std::atomic<uint32_t> cell{kScanReadingDone};
  return cell;
}

// Resets the pause accounting under the lock, then publishes the start outside it.
void ScanClock::Start(int64_t now) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    start_ = now;
    paused_seconds_ = 0;
    paused_ = false;
    pause_start_ = 0;
  }
  PublishScanStart(now, CurrentScanClock().atStart);
}

// Idempotent: a second Pause keeps the first pause's start time.
void ScanClock::Pause(int64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (paused_) return;
  paused_ = true;
  pause_start_ = now;
}

// Adds the length of the open pause, clamped at zero if the clock went backwards. Example: paused
// at 100, resumed at 130, adds 30 here and reports the same 30 through AddPausedSeconds, outside
// the lock.
void ScanClock::Resume(int64_t now) {
  int64_t added = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!paused_) return;
    paused_ = false;
    added = std::max<int64_t>(0, now - pause_start_);
    paused_seconds_ += added;
  }
  AddPausedSeconds(static_cast<uint64_t>(added));
}

int64_t ScanClock::StartTime() const {
  std::lock_guard<std::mutex> guard(lock_);
  return start_;
}

int64_t ScanClock::PausedSeconds() const {
  std::lock_guard<std::mutex> guard(lock_);
  return paused_seconds_;
}

bool ScanClock::Paused() const {
  std::lock_guard<std::mutex> guard(lock_);
  return paused_;
}

// Counts an ongoing pause up to `now`. Example: start 1000, 60 s paused before, paused again since
// 1450, now 1500 gives 1500 − 1000 − (60 + 50) = 390.
int64_t ScanClock::Elapsed(int64_t now) const {
  std::lock_guard<std::mutex> guard(lock_);
  int64_t paused = paused_seconds_;
  if (paused_) paused += std::max<int64_t>(0, now - pause_start_);
  return std::max<int64_t>(0, now - start_ - paused);
}

ScanClock& ScanClockState() {
  static ScanClock clock;
  return clock;
}

void PauseScan() {
  // The compare-exchange moves only a running scan to paused, so pausing a stopped or finished
  // scan changes nothing, clock included.
  uint32_t running = kScanRunning;
  if (ScanStateCell().compare_exchange_strong(running, kScanPaused))
    ScanClockState().Pause(NowSeconds());
}

void ResumeScan() {
  uint32_t paused = kScanPaused;
  if (ScanStateCell().compare_exchange_strong(paused, kScanRunning))
    ScanClockState().Resume(NowSeconds());
}

void StopScan() {
  // A stop overrides any state. The Resume closes an open pause so its time is not counted as scan
  // time, and does nothing when no pause is open.
  ScanStateCell().store(kScanStopRequested);
  ScanClockState().Resume(NowSeconds());
}

// ---- Blocks ---------------------------------------------------------------------------

uint64_t BlockLba(const uint8_t* block) {
  // The trailer sits right after the block data as four 32-bit words: LBA low, LBA high, success
  // flag (non-zero means usable), failed-sector count.
  return uint64_t{Get32(block + kBlockDataBytes)} |
         (uint64_t{Get32(block + kBlockDataBytes + 4)} << 32);
}

bool BlockReadOk(const uint8_t* block) {
  return Get32(block + kBlockDataBytes + 8) != 0;
}

uint32_t BlockFailedSectors(const uint8_t* block) {
  return Get32(block + kBlockDataBytes + 12);
}

void SetBlockTrailer(uint8_t* block, uint64_t lba, bool ok, uint32_t failed_sectors) {
  Put32(block + kBlockDataBytes, static_cast<uint32_t>(lba));
  Put32(block + kBlockDataBytes + 4, static_cast<uint32_t>(lba >> 32));
  Put32(block + kBlockDataBytes + 8, ok ? 1 : 0);
  Put32(block + kBlockDataBytes + 12, failed_sectors);
}

// Fixed ring of kRingSlots blocks. read_ is the oldest committed slot, and count_ counts committed
// slots not yet released.
BlockRing::BlockRing() : slots_(kRingBytes, kSiteRing) {}

uint8_t* BlockRing::AcquireWrite() {
  std::lock_guard<std::mutex> guard(lock_);
  // Nothing is reserved until CommitWrite, so a second AcquireWrite before the commit returns the
  // same slot; ReadLoop is the one writer here.
  if (count_ == kRingSlots) return nullptr;
  // Releases move read_ and count_ together, so this slot stays the next one.
  return Slot((read_ + count_) % kRingSlots);
}

void BlockRing::CommitWrite() {
  std::lock_guard<std::mutex> guard(lock_);
  // The guard keeps count_ at or below kRingSlots even when CommitWrite is called without a
  // matching acquire.
  if (count_ < kRingSlots) ++count_;
  changed_.notify_all();
}

const uint8_t* BlockRing::AcquireRead() {
  std::lock_guard<std::mutex> guard(lock_);
  // The returned slot cannot be overwritten until ReleaseRead, because AcquireWrite never hands
  // out a slot that count_ still covers.
  return count_ == 0 ? nullptr : Slot(read_);
}

void BlockRing::ReleaseRead() {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_ == 0) return;
  read_ = (read_ + 1) % kRingSlots;
  --count_;
  changed_.notify_all();
}

// Copying variants: false when the ring is full (Put) or empty (Take).
bool BlockRing::Put(const uint8_t* block) {
  uint8_t* slot = AcquireWrite();
  if (!slot) return false;
  std::memcpy(slot, block, kScanBlockBytes);
  CommitWrite();
  return true;
}

bool BlockRing::Take(uint8_t* block) {
  const uint8_t* slot = AcquireRead();
  if (!slot) return false;
  std::memcpy(block, slot, kScanBlockBytes);
  ReleaseRead();
  return true;
}

void BlockRing::WaitForBlock(uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  // Returns on timeout as well, so callers recheck the state cell and the ring after each wait.
  changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return count_ > 0; });
}

void BlockRing::WaitForSpace(uint32_t ms) {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return count_ < kRingSlots; });
}

void BlockRing::WakeAll() {
  std::lock_guard<std::mutex> guard(lock_);
  changed_.notify_all();
}

uint32_t BlockRing::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

void BlockMap::Reset(uint64_t device_sectors) {
  bytes_.reset();
  // One byte per block, rounded up: a partial last block still gets an entry. Zero sectors leave
  // the map empty, so every Get returns kNotRead and every Set is ignored.
  const uint64_t blocks = (device_sectors + kBlockSectors - 1) / kBlockSectors;
  if (blocks) bytes_ = TrackedBuffer(blocks, kSiteBlockMap);
}

void BlockMap::Free() {
  bytes_.reset();
}

uint8_t BlockMap::Get(uint64_t block) const {
  if (block >= bytes_.size()) return kNotRead;
  // Relaxed atomic access, because the reader, the handler and RequestBlock/MarkBlock callers
  // touch these bytes from different threads. Out-of-range blocks read as kNotRead.
  return std::atomic_ref<uint8_t>(bytes_.data()[block]).load(std::memory_order_relaxed);
}

void BlockMap::Set(uint64_t block, uint8_t value) {
  if (block >= bytes_.size()) return;
  std::atomic_ref<uint8_t>(bytes_.data()[block]).store(value, std::memory_order_relaxed);
}

uint64_t BlockMap::CountOf(uint8_t value) const {
  uint64_t n = 0;
  for (uint64_t b = 0; b < bytes_.size(); ++b) n += Get(b) == value;
  return n;
}

void BlockMap::Replace(uint8_t from, uint8_t to) {
  for (uint64_t b = 0; b < bytes_.size(); ++b)
    if (Get(b) == from) Set(b, to);
}

void RequestQueue::Push(uint64_t lba) {
  std::lock_guard<std::mutex> guard(lock_);
  lbas_.push_back(lba);
}

void RequestQueue::PushFront(uint64_t lba) {
  // Front insertion lets a sampling pass put the regions it found ahead of the requests already
  // waiting.
  std::lock_guard<std::mutex> guard(lock_);
  lbas_.push_front(lba);
}

std::optional<uint64_t> RequestQueue::Pop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (lbas_.empty()) return std::nullopt;
  const uint64_t lba = lbas_.front();
  lbas_.pop_front();
  return lba;
}

void RequestQueue::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lbas_.clear();
}

size_t RequestQueue::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lbas_.size();
}

// Copy of the queue at this moment; DiskScanAndViewThread keeps it to measure quick-mode progress.
std::vector<uint64_t> RequestQueue::Snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {lbas_.begin(), lbas_.end()};
}

// ---- Schedule -------------------------------------------------------------------------

void SetAllocationInfoLoader(uint32_t fs_type, AllocationInfoLoader loader) {
  // Out-of-range types are ignored rather than rejected.
  if (fs_type >= std::size(g_loaders)) return;
  std::lock_guard<std::mutex> guard(LoaderLock());
  g_loaders[fs_type] = std::move(loader);
}

std::optional<AllocationInfo> LoadAllocationInfo(const PartInfo& volume) {
  // The loader is copied under the lock and called outside it, so a slow loader does not block
  // registrations. A result without AcceptBlock counts as no allocation info, which sends
  // BuildSchedule down its non-quick path.
  AllocationInfoLoader loader;
  {
    std::lock_guard<std::mutex> guard(LoaderLock());
    if (volume.FsType < std::size(g_loaders)) loader = g_loaders[volume.FsType];
  }
  if (!loader) return std::nullopt;
  auto info = loader(volume);
  if (info && !info->AcceptBlock) return std::nullopt;
  return info;
}

SweepRange SweepRangeOf(const PartInfo& device) {
  // The end saturates at UINT64_MAX instead of wrapping. Both ends are aligned down to a block,
  // and BlockScheduler treats the end as inclusive.
  const uint64_t end = device.SectorCount > UINT64_MAX - device.StartLba
                           ? UINT64_MAX
                           : device.StartLba + device.SectorCount;
  return {AlignDownToBlock(device.StartLba), AlignDownToBlock(end)};
}

bool WantsSamplingPass(const PartInfo& d) {
  // Only a scan of the whole device qualifies, meaning start 0 and a count equal to the device's
  // sector count; USB devices use the lower size threshold.
  if (d.StartLba != 0 || d.SectorCount != d.DeviceSectors) return false;
  const bool large = (d.IsUsb ? d.SectorCount > 0x32000000 : d.SectorCount > 0x5DC00000) ||
                     (d.SectorCount >> 32) != 0;
  return large && d.SectorCount > 0x800000;
}

void BuildSchedule(const PartInfo& device, const ScanSettings& settings, uint32_t mode,
                   const std::optional<AllocationInfo>& allocation, RequestQueue& queue) {
  // Quick mode with allocation info queues only the blocks that AcceptBlock approves, from the
  // start to the block containing the last sector, and nothing else. Without it, the priority
  // range goes first, then one sampling block per kSampleStep sectors; the scheduler's sweep
  // covers the rest.
  queue.Clear();
  const uint64_t end = device.StartLba + device.SectorCount;
  if (IsQuickMode(mode) && allocation) {
    const uint64_t last = AlignDownToBlock(end + kBlockSectors - 1);
    for (uint64_t b = AlignDownToBlock(device.StartLba); b <= last; b += kBlockSectors)
      if (allocation->AcceptBlock(b)) queue.Push(b);
    return;
  }
  if (settings.PrioritySize != 0) {
    // `last` is inclusive. Example: PriorityStart 0 and PrioritySize equal to one block queue
    // blocks 0 and kBlockSectors.
    const uint64_t last = AlignDownToBlock(settings.PriorityStart + settings.PrioritySize);
    for (uint64_t b = AlignDownToBlock(settings.PriorityStart); b <= last; b += kBlockSectors)
      queue.Push(b);
  }
  if (WantsSamplingPass(device)) {
    constexpr uint64_t kSampleStep = 0x200000;  // one block every GiB
    // The first sample is aligned down to the step, so the test skips a sample that falls before
    // the device's start.
    for (uint64_t b = device.StartLba & ~(kSampleStep - 1); b < end; b += kSampleStep)
      if (b >= device.StartLba) queue.Push(b);
  }
}

BlockScheduler::BlockScheduler(BlockMap& map, RequestQueue& queue, SweepRange range, bool sweep)
    : map_(map), queue_(queue), range_(range), cursor_(range.first), sweep_(sweep) {}

std::optional<uint64_t> BlockScheduler::NextBlock() {
  // Requests come first on every call, so a request pushed mid-sweep is read next. Out-of-range
  // LBAs and blocks already taken or examined are dropped, so duplicates are read once; marking
  // kTaken before returning keeps the sweep from reading the block again.
  while (auto lba = queue_.Pop()) {
    if (*lba < range_.first || *lba > range_.end) continue;
    const uint64_t block = *lba / kBlockSectors;
    if (block >= map_.Blocks() || map_.Get(block) != BlockMap::kNotRead) continue;
    map_.Set(block, BlockMap::kTaken);
    in_requests_ = true;
    return lba;
  }
  in_requests_ = false;
  if (!sweep_) return std::nullopt;
  // The cursor advances past skipped blocks too, so the sweep passes each block once.
  while (cursor_ <= range_.end) {
    const uint64_t lba = cursor_;
    cursor_ += kBlockSectors;
    const uint64_t block = lba / kBlockSectors;
    if (block < map_.Blocks() && map_.Get(block) == BlockMap::kNotRead) {
      map_.Set(block, BlockMap::kTaken);
      return lba;
    }
    if (cursor_ < lba) break;  // wrapped past the top of the address space
  }
  return std::nullopt;
}

// ---- Handlers and hooks ---------------------------------------------------------------

void RegisterSectorHandler(HandlerStage stage, std::shared_ptr<SectorHandler> handler) {
  // Null handlers are ignored. A registration takes effect from the next scan, because each scan
  // runs on a snapshot of the lists.
  if (!handler) return;
  std::lock_guard<std::mutex> guard(HandlerLock());
  g_handlers[static_cast<uint32_t>(stage)].push_back(std::move(handler));
}

void ClearSectorHandlers() {
  std::lock_guard<std::mutex> guard(HandlerLock());
  for (auto& list : g_handlers) list.clear();
}

namespace {
// Copies the shared pointers so handlers run without HandlerLock held and stay alive even if
// ClearSectorHandlers runs mid-scan.
std::vector<std::shared_ptr<SectorHandler>> HandlerSnapshot() {
  std::lock_guard<std::mutex> guard(HandlerLock());
  std::vector<std::shared_ptr<SectorHandler>> all = g_handlers[0];
  all.insert(all.end(), g_handlers[1].begin(), g_handlers[1].end());
  return all;
}
}  // namespace

// Function-local static; the scan threads read the hooks without a lock.
ScanHooks& MutableScanHooks() {
  static ScanHooks hooks;
  return hooks;
}

// ---- Session --------------------------------------------------------------------------

std::shared_ptr<ScanSession> CurrentSession() {
  // The returned pointer keeps the session alive for the caller even after StartScanThread
  // replaces the record.
  std::lock_guard<std::mutex> guard(SessionLock());
  return SessionRecord();
}

std::shared_ptr<FsParseContext> CurrentParseContext() {
  // Without a session, each call returns a new empty context.
  if (auto session = CurrentSession()) return session->fs_context;
  return std::make_shared<FsParseContext>();
}

void RequestBlock(uint64_t lba) {
  // RequestBlock and MarkBlock do nothing when no session exists.
  if (auto session = CurrentSession()) session->queue.Push(lba);
}

void MarkBlock(uint64_t lba, uint8_t value) {
  if (auto session = CurrentSession()) session->map.Set(lba / kBlockSectors, value);
}

HitList CollectFound(const ScanSession& session, bool structures_only, bool inside_device_only) {
  // Hits come in block order, and within a block in the order handlers found them. Codes up to 219
  // are dropped when only structures are wanted; the device range is half-open, so a hit at
  // StartLba + SectorCount is excluded.
  HitList out;
  const uint64_t first = session.device.StartLba;
  const uint64_t end = first + session.device.SectorCount;
  for (const auto& list : session.found) {
    for (const auto& hit : list) {
      if (structures_only && hit.typeCode <= 219) continue;
      if (inside_device_only && (hit.lba < first || hit.lba >= end)) continue;
      out.push_back(hit);
    }
  }
  return out;
}

HitList CollectFound(bool structures_only, bool inside_device_only) {
  auto session = CurrentSession();
  return session ? CollectFound(*session, structures_only, inside_device_only) : HitList{};
}

// ---- Reading --------------------------------------------------------------------------

bool WantsFillMap(const PartInfo& d) {
  // The count rounded down to a multiple of 0x200000 must not exceed 0x5000000. Example: 0x5100000
  // rounds to 0x5000000 and gets a map; 0x5200000 does not.
  return d.SectorCount >= 0x100000 && (d.SectorCount & ~uint64_t{0x1FFFFF}) <= 0x5000000;
}

uint8_t SectorFill(const uint8_t* sector) {
  // Find the last non-zero 16-bit word, eight bytes at a time from the end.
  for (int q = 63; q >= 0; --q) {
    uint64_t v;
    std::memcpy(&v, sector + q * 8, sizeof v);
    if (v == 0) continue;
    for (int w = 3; w >= 0; --w) {
      uint16_t word;
      std::memcpy(&word, sector + q * 8 + w * 2, sizeof word);
      if (word != 0) {
        const int words = q * 4 + w + 1;
        return static_cast<uint8_t>(words > 255 ? 255 : words);
      }
    }
  }
  return 0;
}

namespace {
// The device went away: tell the main window (which pauses the scan and asks the user to
// reconnect), then wait a little before the next attempt.
void DeviceLost() {
  // The sleep ends early on a stop, so a stopped scan does not wait out the whole retry interval.
  CurrentHost().PostMainMessage(kMsgDeviceLost, 0, 0);
  SleepUnlessStopped(g_device_retry_ms.load());
}

// While the user has paused after a device loss, the block waits; true when it should be
// read again, false when the scan is being stopped.
bool WaitWhilePaused() {
  while (ScanState() == kScanPaused) platform::SleepMs(kPollMs);
  // False only when the pause ended in a stop request; any other state lets the caller retry.
  return ScanState() != kScanStopRequested;
}
}  // namespace

void ReadBlock(ScanSession& session, DiskHandle& handle, uint64_t lba, uint8_t* block) {
  // The trailer is first preset to "failed, every sector bad", so any early return leaves a block
  // that HandleBlock skips. The loop repeats the same LBA after each device loss until the read
  // gets through without the device vanishing, or the scan is stopped.
  for (;;) {
    std::memset(block + kBlockDataBytes, 0, kScanBlockBytes - kBlockDataBytes);
    SetBlockTrailer(block, lba, false, kBlockSectors);
    if (!handle.IsOpen()) {
      bool opened = OpenFromPartInfo(handle, session.device);
      while (!opened) {
        DeviceLost();
        // A paused scan keeps the block for after the resume instead of losing it.
        if (ScanState() == kScanPaused && !WaitWhilePaused()) break;
        if (ScanState() == kScanStopRequested) break;
        opened = OpenFromPartInfo(handle, session.device);
      }
      // The open gave up on a stop: the data is zeroed and the preset failed trailer stays.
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
    // The failed count is 0 on success and every sector when the device is gone; otherwise it is
    // the handle's count with a minimum of 1, so a failed read never reports zero failures.
    const bool gone = !ok && platform::IsDeviceGoneError(handle.LastError);
    // A block with a few bad sectors is still examined: its good sectors may hold the
    // structures that make a whole volume readable.
    SetBlockTrailer(block, lba, ok || (!gone && handle.SectorsRead > 0),
                    ok ? 0 : (gone ? kBlockSectors : std::max<uint32_t>(handle.FailedSectors, 1)));
    // Only a vanished device causes a retry; other read errors keep the partial block as it is.
    if (!gone) return;
    Close(handle);
    DeviceLost();
    if (ScanState() == kScanPaused && !WaitWhilePaused()) return;
    if (ScanState() == kScanStopRequested) return;
  }
}

std::u16string ReadErrorText(uint64_t failures, uint64_t failedSectors, uint64_t attempts,
                             bool usb) {
  // Silent unless at least 5% of attempts failed. Example: 100 attempts with 4 failures gives 80 <
  // 100, so no text; 5 failures gives 100, which is not below 100, so the message appears.
  if (failures == 0 || 20 * failures < attempts) return {};
  std::u16string text =
      Format16(Utf16ToUtf8(GetText(u"ScanEncountErr")).c_str(), static_cast<unsigned>(failures),
               Utf16ToUtf8(FormatBytes(failedSectors * kSectorSize)).c_str());
  if (usb) text += u"\n" + GetText(u"MaybeUsbPoorContact");
  return text;
}

namespace {
void ReadErrorCheck(const PartInfo& device) {
  const ReadCounters counters = ReadStatistics();
  const std::u16string text = ReadErrorText(counters.ScanFailures, counters.ScanFailedSectors,
                                            counters.ScanAttempts, OnUsbDevice(device));
  if (text.empty()) return;
  CurrentHost().ShowMessage(text);
  ReportEvent(23, FormatA("Disk scan error: %u / %u", static_cast<unsigned>(counters.ScanFailures),
                          static_cast<unsigned>(counters.ScanAttempts)));
}

// Runs on the thread that DiskScanAndViewThread started on, after the handler thread exists. Every
// exit path sets reading_finished and notifies it, because the handler thread waits on that flag.
void ReadLoop(ScanSession& session) {
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, session.device)) {
    // Nothing can be read: say so and end the scan, so that neither thread waits forever
    // and the next scan is not refused.
    CurrentHost().ShowMessage(GetText(u"OpenFileFailed") + u" " + session.device.DevicePath);
    ScanStateCell().store(kScanStopRequested);
    session.reading_finished.store(true);
    session.reading_finished.notify_all();
    return;
  }
  ResetScanStatistics();
  BlockScheduler scheduler(session.map, session.queue, session.range, session.sweep);
  const bool sampling = WantsSamplingPass(session.device);
  std::optional<uint64_t> lba = scheduler.NextBlock();
  while (lba && ScanState() != kScanStopRequested) {
    while (ScanState() == kScanPaused) {
      // reader_paused tells PausedScanIdle that the reader is parked and will not fill another
      // slot.
      session.reader_paused.store(true);
      platform::SleepMs(std::min(kPollMs, kPausePollMs));
    }
    session.reader_paused.store(false);
    if (ScanState() == kScanStopRequested) break;
    // The block is read straight into its ring slot; when the ring is full the reader
    // waits for the handler instead of spinning.
    uint8_t* slot = session.ring.AcquireWrite();
    while (!slot && ScanState() != kScanStopRequested) {
      session.ring.WaitForSpace(kPollMs);
      slot = session.ring.AcquireWrite();
    }
    if (!slot) break;
    // Set per block before the read, so the handler can tell whether requested blocks are being
    // served during a sampling pass.
    session.sampling.store(sampling && scheduler.InSamplingPass());
    ReadBlock(session, handle, *lba, slot);
    {
      std::lock_guard<std::mutex> guard(session.order_lock);
      // read_order records the order blocks entered the ring, under its own lock.
      session.read_order.push_back(*lba);
    }
    session.ring.CommitWrite();
    lba = scheduler.NextBlock();
  }
  ReadErrorCheck(session.device);
  Close(handle);
  uint32_t running = kScanRunning;
  // Moves to kScanReadingDone only from running, so a stop or pause set meanwhile is kept.
  ScanStateCell().compare_exchange_strong(running, kScanReadingDone);
  session.reading_finished.store(true);
  session.reading_finished.notify_all();
  // Wakes a handler blocked in WaitForBlock so it sees reading_finished at once.
  session.ring.WakeAll();
}
}  // namespace

// ---- Handling -------------------------------------------------------------------------

void HandleBlock(ScanSession& session, const uint8_t* block,
                 const std::vector<std::shared_ptr<SectorHandler>>& handlers) {
  // Blocks whose trailer says unusable are skipped entirely and stay kTaken in the map;
  // IfSaveScanData turns them back into kNotRead.
  if (!BlockReadOk(block)) return;
  const uint64_t lba = BlockLba(block);
  const PartInfo& device = session.device;
  HitList hits;
  BlockContext context{block, lba, &device, &session.settings, hits, session.progress, 0};

  // The fill map is indexed from the device start; sectors of the block outside the device are
  // skipped.
  if (!session.fill_map.empty()) {
    const uint64_t first = device.StartLba;
    for (uint32_t i = 0; i < kBlockSectors; ++i) {
      const uint64_t at = lba + i;
      if (at < first || at - first >= session.fill_map.size()) continue;
      session.fill_map.data()[at - first] = SectorFill(block + uint64_t{i} * kSectorSize);
    }
  }
  if (!handlers.empty()) {
    // Every handler sees each sector in order, and BlockDone follows only after the last sector.
    // All handlers append to the one `hits` list through the context.
    for (uint32_t i = 0; i < kBlockSectors; ++i) {
      const uint8_t* sector = block + uint64_t{i} * kSectorSize;
      for (const auto& handler : handlers) handler->Sector(sector, lba + i, context);
    }
    for (const auto& handler : handlers) handler->BlockDone(context);
  }
  // Each file signature kept in this block counts once, whichever handler found it.
  for (const HitEntry& h : hits)
    if (h.typeCode < kFirstMarkCode && h.status != kHitRejected) session.progress.Count(h.typeCode);

  const ScanHooks& hooks = MutableScanHooks();
  const ScanSettings& s = session.settings;
  if (OptionOn(s.ShowWhileScanning) && OptionOn(s.RebuildFromLoose) && !IsPathTarget(device) &&
      hooks.LooseFileRecords)
    hooks.LooseFileRecords(context, session.map);

  const uint64_t block_number = lba / kBlockSectors;
  const bool sampling = session.sampling.load() && !hits.empty();
  // Sampling requests are made only from blocks that produced hits.
  if (sampling && hooks.SamplingRequests) hooks.SamplingRequests(hits, session.queue, device);
  // Replaces rather than appends, so reading a block again does not duplicate its hits.
  if (block_number < session.found.size()) session.found[block_number] = std::move(hits);
  if (OptionOn(s.ShowWhileScanning) && hooks.ShowLiveBlock)
    hooks.ShowLiveBlock(block_number, device);
  // kExamined is set last, after the hits are stored, so a block marked examined always has its
  // hits in `found`.
  session.map.Set(block_number, BlockMap::kExamined);

  session.progress.examined += kBlockSectors;
  PostProgress(session.progress);
}

bool PausedScanIdle(const ScanSession& session) {
  // The handler releases a slot only after examining it, so an empty ring means that
  // nothing read is still being examined.
  return ScanState() == kScanPaused && session.reader_paused.load() && session.ring.Count() == 0;
}

bool SaveOfferAllowed(const SaveOfferFacts& f) {
  // Example: 299 s elapsed refuses the offer; 300 s passes this test. The system volume below the
  // size bound is never offered one, and more than 204799 sectors must have been examined.
  if (f.elapsed_seconds <= 299) return false;
  if (f.target_is_system_volume && f.volume_sectors < (uint64_t{1} << 32) &&
      (f.volume_sectors & ~uint64_t{0x1FFFFF}) <= 0x38400000)
    return false;
  return f.examined_sectors > 204799;
}

namespace {
// The volume the program runs from plays the part of drive C.
bool IsSystemVolume(const PartInfo& device) {
  // Example: mount "/mnt/a" with program folder "/mnt/ab/x" fails, because character 6 is 'b'
  // rather than '/'. A root mount always counts.
  if (device.Kind != kKindVolume) return false;
  const std::u16string mount = MountPointOf(device);
  if (mount.empty()) return false;
  const std::u16string program = platform::ProgramFolder();
  if (mount == u"/") return true;
  return program.compare(0, mount.size(), mount) == 0 &&
         (program.size() == mount.size() || program[mount.size()] == u'/');
}
}  // namespace

bool IfSaveScanData(ScanSession& session) {
  const ScanHooks& hooks = MutableScanHooks();
  // Blocks handed out but never examined become unread again, so a saved map counts them as still
  // to read; the examined count below therefore covers examined blocks only.
  session.map.Replace(BlockMap::kTaken, BlockMap::kNotRead);
  SaveOfferFacts facts;
  facts.elapsed_seconds = ScanClockState().Elapsed(NowSeconds());
  facts.target_is_system_volume = IsSystemVolume(session.device);
  facts.volume_sectors = session.device.SectorCount;
  facts.examined_sectors = session.map.CountOf(BlockMap::kExamined) * kBlockSectors;
  // Returns false when nothing was offered. With kAsk, a dialog result of false returns true
  // without saving; any other choice saves without asking.
  if (!hooks.SaveScan || session.save_choice == ScanSaveChoice::kNever) return false;
  if (session.save_choice == ScanSaveChoice::kAsk) {
    if (!SaveOfferAllowed(facts)) return false;
    session.save_offered = true;
    if (!CurrentHost().MessageDialog(GetText(u"IfSaveScanData"), GetText(u"No"), GetText(u"Yes")))
      return true;
  }
  session.save_offered = true;
  if (hooks.SaveScan(session))
    CurrentHost().ShowMessage(GetText(u"SaveScanOK"));
  else
    CurrentHost().ShowMessage(GetText(u"SaveScanDataFailed"));
  return true;
}

void FilterHits(HitList& hits, const ScanSettings& s, const TypeSelection& selection) {
  // Fast path: with every type selected and all three file-system analyses on, nothing would be
  // dropped.
  const bool all_types = selection.AllSelected();
  if (all_types && OptionOn(s.AnalyzeFat) && OptionOn(s.AnalyzeNtfs) && OptionOn(s.AnalyzeExfat))
    return;
  auto keep = [&](const HitEntry& h) {
    const uint32_t c = h.typeCode;
    // Example: code 224 is dropped when NTFS analysis is off, whatever the type selection.
    // File-type codes are filtered by the selection only when not everything is selected, and
    // every other code is kept.
    if (c >= 223 && c <= 225) return OptionOn(s.AnalyzeNtfs);
    if (c >= 226 && c <= 229) return OptionOn(s.AnalyzeFat);
    if (c >= 230 && c <= 231) return OptionOn(s.AnalyzeExfat);
    if (!all_types && c >= kFirstFileType && c <= kLastFileType) return selection.flags[c] != 0;
    return true;
  };
  hits.erase(std::remove_if(hits.begin(), hits.end(), [&](const HitEntry& h) { return !keep(h); }),
             hits.end());
}

namespace {
// True only while DiskFileScanHandEnd runs.
std::atomic<bool> g_end_processing{false};

HitList GatherQuickHits(const ScanSession& session) {
  // Unlike CollectFound, the end bound here is inclusive. When cluster alignment is on and the
  // allocation gives a cluster size, file-type hits must sit on a cluster boundary. Example: data
  // start 2048, 8 sectors per cluster: 2056 is kept, 2060 and 2000 are dropped.
  HitList out;
  const PartInfo& d = session.device;
  const uint64_t first = d.StartLba;
  const uint64_t last = d.StartLba + d.SectorCount;
  const bool aligned = OptionOn(session.settings.ClusterAligned);
  const uint32_t spc = session.allocation ? session.allocation->SectorsPerCluster : 0;
  const uint64_t data_start = session.allocation ? session.allocation->DataStartLba : 0;
  for (const auto& list : session.found) {
    for (const auto& hit : list) {
      if (hit.lba < first || hit.lba > last) continue;
      if (hit.typeCode <= kLastFileType && aligned && spc != 0 &&
          (hit.lba < data_start || (hit.lba - data_start) % spc != 0))
        continue;
      out.push_back(hit);
    }
  }
  return out;
}

// A partition worth listing among many: more than two visible items whose names do not
// begin with "$".
bool HasVisibleItems(PartInfo& part) {
  // Nodes 0 and 1 are not counted, and the loop stops once a third visible item is seen.
  if (!part.Nodes) return false;
  uint32_t visible = 0;
  NodeTable& table = *part.Nodes;
  for (uint32_t n = 2; n < table.nextNumber() && visible <= 2; ++n) {
    const FileNode* node = table.LookupNode(n);
    if (node && node->name && !node->name->empty() && (*node->name)[0] != u'$') ++visible;
  }
  return visible > 2;
}
}  // namespace

// Order matters. The parse contexts are cleared, then the carved partition is built from the hits,
// then the real partitions and the target folder are added. Unless the target is a path, found
// partitions and (optionally) loose-structure rebuilds follow. Returns false without touching
// `list` when the device cannot be opened.
bool HandFileTagFinded(ScanSession& session, HitList& hits, std::vector<PartInfo>& list) {
  const ScanHooks& hooks = MutableScanHooks();
  const PartInfo& device = session.device;
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, device)) return false;
  session.fs_context->Clear();
  if (hooks.ClearFileSystemLists) hooks.ClearFileSystemLists();
  PostStatus(GetText(u"HandFileTagFinded"), GetText(u"PrepairRecoverFile"));

  PartInfo carved;
  carved.Label = GetText(u"FindFile");
  carved.FsType = kFsCarved;
  carved.DevicePath = device.DevicePath;
  CreateRootAndLost(carved);
  if (hooks.SuppressNestedHits) hooks.SuppressNestedHits(hits);
  if (OptionOn(session.settings.RemoveDuplicates) && hooks.RemoveDuplicates)
    hooks.RemoveDuplicates(hits, list);
  if (hooks.AddHitsAsFiles) hooks.AddHitsAsFiles(hits, carved);
  if (hooks.RemoveEmptyTypeFolders) hooks.RemoveEmptyTypeFolders(carved);
  if (hooks.MatchIndxFilesBySize) hooks.MatchIndxFilesBySize(carved);
  list.push_back(std::move(carved));

  RealPartitions(device, list, false);
  KeepTargetFolder(device, session.mode, list);

  if (!IsPathTarget(device)) {
    if (hooks.FoundPartitions) hooks.FoundPartitions(handle, hits, list);
    if (OptionOn(session.settings.RebuildFromLoose) && hooks.RebuildFromLoose)
      hooks.RebuildFromLoose(handle, hits, list);
  }

  // With nine or more entries, only those with more than two visible items remain, the carved one
  // included; the tables of the others are freed.
  if (list.size() >= 9) {
    std::vector<PartInfo> kept;
    for (auto& part : list) {
      if (HasVisibleItems(part))
        kept.push_back(std::move(part));
      else
        FreeTable(part);
    }
    list = std::move(kept);
  }
  for (auto& part : list) {
    // A lost folder is split only in tables using more than four node numbers, when it exceeds
    // kLostFolderSize children, and while the table stays below kNumberLimit.
    if (!part.Nodes || part.Nodes->nextNumber() <= 4) continue;
    const FileNode* lost = part.Nodes->LookupNode(NodeTable::kLost);
    if (lost && lost->childCount() > NodeTable::kLostFolderSize &&
        part.Nodes->nextNumber() < NodeTable::kNumberLimit)
      SplitLostFolder(part);
  }
  Close(handle);
  return !list.empty();
}

bool DiskFileScanHandEnd(ScanSession& session, std::vector<PartInfo>& list) {
  Trace("DiskFileScanHandEnd begin");
  g_end_processing.store(true);
  PostStatusRecord(ParseDoneRecord{});
  PostStatus(GetText(u"HandFoundInfo"), GetText(u"PrepairRecoverFile"));

  // Quick mode takes hits within the device bounds, with cluster alignment applied; other modes
  // take every code inside the device.
  HitList hits =
      IsQuickMode(session.mode) ? GatherQuickHits(session) : CollectFound(session, false, true);
  FilterHits(hits, session.settings, CurrentTypeSelection());
  const ScanHooks& hooks = MutableScanHooks();
  if (hooks.ResolveUnknownSizes) hooks.ResolveUnknownSizes(hits, session.device, session.mode);
  // Volumes take the files that only their directory indexes still name while the end
  // processing runs, and only then.
  SetIndxFilesEnabled(true);
  const bool found = HandFileTagFinded(session, hits, list);
  if (hooks.PlaceLeftoverIndxFiles) hooks.PlaceLeftoverIndxFiles(list);
  SetIndxFilesEnabled(false);
  session.end_processing_ran = true;
  Trace("DiskFileScanHandEnd end");
  g_end_processing.store(false);
  return found;
}

namespace {
TypeAccept SelectionAccept() {
  // An empty accept function stands for "all types". The lambda keeps a copy of the selection, so
  // later changes do not alter this rebuild; codes at or above kTypeEntryCount always pass.
  const TypeSelection selection = CurrentTypeSelection();
  if (selection.AllSelected()) return {};
  return
      [selection](uint8_t code) { return code >= kTypeEntryCount || selection.flags[code] != 0; };
}

void InitialProgress(ScanSession& session) {
  // For a loaded scan, progress resumes from blocks already examined. Quick mode counts the queued
  // blocks whose map value is 2; other modes count kExamined blocks across the sweep range.
  // at_start keeps that starting amount for PublishScanStart.
  ScanProgressRecord& p = session.progress;
  p = ScanProgressRecord{};
  if (IsQuickMode(session.mode)) {
    p.total = session.queued_blocks * kBlockSectors;
    uint64_t examined = 0;
    for (uint64_t lba : session.queued) examined += session.map.Get(lba / kBlockSectors) == 2;
    p.examined = examined * kBlockSectors;
  } else {
    p.total = session.device.SectorCount;
    uint64_t examined = 0;
    for (uint64_t b = session.range.first; b <= session.range.end; b += kBlockSectors) {
      examined += session.map.Get(b / kBlockSectors) == BlockMap::kExamined;
      // Stops if the next block's LBA would wrap past UINT64_MAX.
      if (b + kBlockSectors < b) break;
    }
    p.examined = examined * kBlockSectors;
  }
  session.at_start = p.examined;
}
}  // namespace

namespace {
// While the end-of-scan parses run, the FAT parser checks deleted files against the fill
// of the sectors this scan examined; sectors of blocks never examined do not answer.
class FillTableScope {
 public:
  // The lookup holds a raw pointer into fill_map, so the session's fill map must outlive this
  // scope; the destructor removes the lookup again. Blocks are found from the absolute LBA, the
  // same way the block map indexes them.
  FillTableScope(const ScanSession& session, std::vector<bool> examined) {
    if (session.fill_map.empty()) return;
    SetFatFillTable([map = session.fill_map.data(), size = session.fill_map.size(),
                     first = session.device.StartLba,
                     examined = std::move(examined)](uint64_t lba) -> std::optional<uint8_t> {
      if (lba < first || lba - first >= size) return std::nullopt;
      const uint64_t block = lba / kBlockSectors;
      if (block >= examined.size() || !examined[block]) return std::nullopt;
      return map[lba - first];
    });
    installed_ = true;
  }
  ~FillTableScope() {
    if (installed_) SetFatFillTable({});
  }
  FillTableScope(const FillTableScope&) = delete;
  FillTableScope& operator=(const FillTableScope&) = delete;

 private:
  bool installed_ = false;
};

// Taken before map.Free, so the fill lookup still knows which blocks were examined after the map's
// memory is gone.
std::vector<bool> ExaminedBlocks(const ScanSession& session) {
  std::vector<bool> examined(session.found.size());
  for (size_t b = 0; b < examined.size(); ++b)
    examined[b] = session.map.Get(b) == BlockMap::kExamined;
  return examined;
}
}  // namespace

void DiskFileScanHandThread(std::shared_ptr<ScanSession> session) {
  // Handlers hear ScanStarts before the first block and ScanEnds after the last. The loop ends on
  // a stop, or when reading has finished and the ring is empty.
  ScanThreadCount counted;
  ThreadScope scope("DiskFileScanHandThread");
  InitialProgress(*session);
  PublishScanStart(ScanClockState().StartTime(), session->at_start);
  PostProgress(session->progress);

  const auto handlers = HandlerSnapshot();
  for (const auto& h : handlers) h->ScanStarts(session->device, session->settings);
  while (ScanState() != kScanStopRequested) {
    // Checked before the take: once reading has ended, a take that finds nothing means
    // every block has been examined, whatever the state cell says (the user may have
    // paused just as reading ended).
    const bool reading_done = session->reading_finished.load();
    if (const uint8_t* block = session->ring.AcquireRead()) {
      HandleBlock(*session, block, handlers);
      session->ring.ReleaseRead();
      continue;
    }
    if (reading_done) break;
    session->ring.WaitForBlock(kPollMs);
  }
  for (const auto& h : handlers) h->ScanEnds();

  // The save runs once the reader has stopped taking blocks and this thread examines none,
  // so neither the map nor the hit lists change under it.
  session->reading_finished.wait(false);
  // The save runs even when the scan was stopped; only the end processing below is skipped then.
  IfSaveScanData(*session);
  std::vector<bool> examined = ExaminedBlocks(*session);
  session->map.Free();
  const ScanHooks& hooks = MutableScanHooks();
  session->fs_context->Clear();
  if (hooks.ClearFileSystemLists) hooks.ClearFileSystemLists();

  if (ScanState() != kScanStopRequested) {
    // Forces the state back to running, which also clears a pause. If the user stops during end
    // processing, the final compare-exchange leaves kScanStopRequested in place.
    ScanStateCell().store(kScanRunning);
    CurrentHost().PostMainMessage(kMsgEndProcessingStarts, 0, 0);
    platform::SleepMs(g_end_pause_ms.load());
    // The volumes listed live at the start are listed again in the final results.
    ClearKnownStarts();
    std::vector<PartInfo> list;
    {
      FillTableScope fill(*session, std::move(examined));
      DiskFileScanHandEnd(*session, list);
    }
    // The session keeps a copy, and the result set takes the original.
    session->partitions = list;
    CurrentResults().Rebuild(std::move(list), SelectionAccept());
    CurrentHost().PostMainMessage(kMsgScanFinished, 0, 0);
    uint32_t running = kScanRunning;
    ScanStateCell().compare_exchange_strong(running, kScanReadingDone);
  }
}

namespace {
// (Re)starts the scan clock; a pause pressed before it started still counts as a pause.
void StartScanClock() {
  ScanClockState().Start(NowSeconds());
  if (ScanState() == kScanPaused) ScanClockState().Pause(NowSeconds());
}
}  // namespace

// Setup order: clock, result reset, known starts, parse lists, fill map, then a saved scan (found
// automatically only if the user agrees) or a fresh map. After that come the sweep range,
// allocation info (quick mode only) and the schedule. `found` gets one list per map block, which
// HandleBlock relies on.
void DiskScanAndViewThread(std::shared_ptr<ScanSession> session) {
  ScanThreadCount counted;
  ThreadScope scope("DiskScanAndViewThread");
  ScanSession& s = *session;
  StartScanClock();
  CurrentResults().Reset(SoftCfgOn(u"ClassifyFile") && ClassifyAllowed());
  s.progress = ScanProgressRecord{};
  ClearKnownStarts();
  ClearKnownFileStarts();
  const ScanHooks& hooks = MutableScanHooks();
  s.fs_context->Clear();
  if (hooks.ClearFileSystemLists) hooks.ClearFileSystemLists();
  if (WantsFillMap(s.device)) s.fill_map = TrackedBuffer(s.device.SectorCount, kSiteFillMap);

  bool loaded = false;
  if (s.device.SaveDataPath.empty() && hooks.FindSavedScan) {
    const std::u16string found = hooks.FindSavedScan(s.device);
    if (!found.empty() &&
        CurrentHost().MessageDialog(GetText(u"UseSaveData"), GetText(u"No"), GetText(u"Yes")))
      s.device.SaveDataPath = found;
  }
  if (!s.device.SaveDataPath.empty()) {
    loaded = hooks.LoadSavedScan && hooks.LoadSavedScan(s);
    if (!loaded) CurrentHost().ShowMessage(GetText(u"LoadSaveDataFailed"));
  }
  if (!loaded) {
    s.map.Reset(s.device.DeviceSectors);
    s.found.assign(s.map.Blocks(), HitList{});
  }
  s.range = SweepRangeOf(s.device);
  s.sweep = !IsQuickMode(s.mode);
  if (IsQuickMode(s.mode)) s.allocation = LoadAllocationInfo(s.device);
  BuildSchedule(s.device, s.settings, s.mode, s.allocation, s.queue);
  s.queued = s.queue.Snapshot();
  s.queued_blocks = s.queued.size();

  if (OptionOn(s.settings.ShowWhileScanning)) {
    std::vector<PartInfo> listed;
    RealPartitions(s.device, listed, true);
    ReportEvent(28, "Add real part info");
    // Restarted so the time spent listing the real partitions is not counted as scan time.
    StartScanClock();
  }

  {
    std::lock_guard<std::mutex> guard(ThreadLock());
    g_scan_threads.fetch_add(1);
    // A custom hand function gets its own ScanThreadCount, because only DiskFileScanHandThread
    // declares one itself; the count is raised before the thread exists.
    if (s.handThread) {
      g_hand_thread = std::thread([session] {
        ScanThreadCount counted;
        session->handThread(session);
      });
    } else {
      g_hand_thread = std::thread(DiskFileScanHandThread, session);
    }
  }
  ReadLoop(s);
}

void StartScanThread(std::shared_ptr<ScanSession> session) {
  // Joins any earlier pair first, so at most one scan runs at a time. The session is published
  // before the thread starts, so CurrentSession sees it from the first block, and the count rises
  // first so ScanThreadsRunning is true immediately.
  WaitForScanThreads();
  {
    std::lock_guard<std::mutex> guard(SessionLock());
    SessionRecord() = session;
  }
  std::lock_guard<std::mutex> guard(ThreadLock());
  g_scan_threads.fetch_add(1);
  g_scan_thread = std::thread(DiskScanAndViewThread, std::move(session));
}

bool ScanThreadsRunning() {
  return g_scan_threads.load() > 0;
}

void WaitForScanThreads() {
  // The threads are moved out under the lock and joined outside it, because the scan thread takes
  // ThreadLock to create the hand thread. Joining the scan thread first ensures that g_hand_thread
  // already holds the hand thread it created.
  std::thread scan;
  {
    std::lock_guard<std::mutex> guard(ThreadLock());
    scan = std::move(g_scan_thread);
  }
  if (scan.joinable()) scan.join();
  std::thread hand;
  {
    std::lock_guard<std::mutex> guard(ThreadLock());
    hand = std::move(g_hand_thread);
  }
  if (hand.joinable()) hand.join();
}

}  // namespace salvor
