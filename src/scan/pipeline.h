// The scan pipeline: one thread reads the current device in 8 MiB blocks by a schedule
// and puts them into an eight-slot ring; a second thread takes them out and offers every
// sector to the registered handlers. When reading has ended and every block has been
// examined, the end-of-scan processing turns the hits into partitions and files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/tracked_memory.h"
#include "carving/hit_entry.h"
#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"
#include "scan/progress.h"
#include "scan/scan_settings.h"

namespace salvor {

inline constexpr uint64_t kBlockDataBytes = 0x800000;
inline constexpr uint64_t kScanBlockBytes = 0x800200;  // data, then the trailer sector
inline constexpr uint32_t kRingSlots = 8;
inline constexpr uint64_t kRingBytes = 0x4001000;
// Devices of this many sectors and more are never cloned.
inline constexpr uint64_t kCloneDeviceSectorLimit = 0x2000040000000;

inline uint64_t AlignDownToBlock(uint64_t lba) {
  return lba & ~(kBlockSectors - 1);
}

// Messages the scan threads send to the main window.
enum ScanMainMessage : uint32_t {
  kMsgEndProcessingStarts = 0x400 + 102,
  kMsgDeviceLost = 0x400 + 150,
};

// ---- The scan-state cell and the scan clock -------------------------------------------

enum ScanStateValue : uint32_t {
  kScanRunning = 0,
  kScanPaused = 1,
  kScanStopRequested = 2,
  kScanReadingDone = 3,  // and, at the very end, scan finished
};

// Shared by the user interface and both scan threads; read without a lock.
std::atomic<uint32_t>& ScanStateCell();
inline uint32_t ScanState() {
  return ScanStateCell().load();
}

// The scan's elapsed time leaves out the time spent paused. Seconds come from the caller
// so that the arithmetic can be checked without waiting. Start and Resume also publish
// the start and the paused seconds for the progress displays' time line.
class ScanClock {
 public:
  void Start(int64_t now);
  void Pause(int64_t now);
  void Resume(int64_t now);
  int64_t StartTime() const;
  int64_t PausedSeconds() const;
  bool Paused() const;
  // now - start - paused seconds, a pause still running included; never negative.
  int64_t Elapsed(int64_t now) const;

 private:
  mutable std::mutex lock_;
  int64_t start_ = 0;
  int64_t paused_seconds_ = 0;
  bool paused_ = false;
  int64_t pause_start_ = 0;
};
ScanClock& ScanClockState();

// What the user interface's pause, resume and stop buttons do.
void PauseScan();
void ResumeScan();
void StopScan();

// ---- Blocks, ring, map and queue -------------------------------------------------------

// The trailer behind a block's 16384 sectors: first sector (low, high), whether it holds
// anything read (a block with a few bad sectors still does), and how many sectors of it
// could not be read and are zeros.
uint64_t BlockLba(const uint8_t* scan_block);
bool BlockReadOk(const uint8_t* scan_block);
uint32_t BlockFailedSectors(const uint8_t* scan_block);
void SetBlockTrailer(uint8_t* scan_block, uint64_t lba, bool ok, uint32_t failed_sectors = 0);

// Eight ScanBlock slots in one tracked allocation, used in order. The reader fills the
// next free slot in place and then commits it; the handler examines the oldest committed
// slot in place and then releases it. A slot is counted from its commit to its release,
// so neither side ever touches the other's slot, and the lock is held only to move the
// counters, never while reading or examining.
class BlockRing {
 public:
  BlockRing();
  // The slot the next block goes into; null when all eight are in use.
  uint8_t* AcquireWrite();
  void CommitWrite();
  // The oldest committed block; null when none is waiting.
  const uint8_t* AcquireRead();
  void ReleaseRead();
  // Copying forms of the two sides: false when the ring is full or empty.
  bool Put(const uint8_t* scan_block);
  bool Take(uint8_t* scan_block);
  uint32_t Count() const;
  // Wait at most `ms` for a block to take or a slot to fill; a commit or release wakes
  // them, so neither thread spins nor oversleeps.
  void WaitForBlock(uint32_t ms);
  void WaitForSpace(uint32_t ms);
  void WakeAll();

 private:
  uint8_t* Slot(uint32_t index) const { return slots_.data() + uint64_t{index} * kScanBlockBytes; }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  TrackedBuffer slots_;
  uint32_t count_ = 0;  // committed and not yet released
  uint32_t read_ = 0;   // the oldest committed slot
};

// One byte per 16384-sector block: 0 not read, 1 taken for reading, 2 examined. Each byte
// has one writer at a time (the reader writes 1, the handler 2).
class BlockMap {
 public:
  static constexpr uint8_t kNotRead = 0;
  static constexpr uint8_t kTaken = 1;
  static constexpr uint8_t kExamined = 2;

  void Reset(uint64_t device_sectors);
  void Free();
  uint64_t Blocks() const { return bytes_.size(); }
  // 0 for a block number beyond the map.
  uint8_t Get(uint64_t block) const;
  void Set(uint64_t block, uint8_t value);
  uint64_t CountOf(uint8_t value) const;
  // Bytes of `from` become `to` (taken-but-unexamined blocks after a stop).
  void Replace(uint8_t from, uint8_t to);

 private:
  TrackedBuffer bytes_;
};

class RequestQueue {
 public:
  void Push(uint64_t lba);
  void PushFront(uint64_t lba);
  std::optional<uint64_t> Pop();
  void Clear();
  size_t Size() const;
  std::vector<uint64_t> Snapshot() const;

 private:
  mutable std::mutex lock_;
  std::deque<uint64_t> lbas_;
};

// ---- The schedule ----------------------------------------------------------------------

// What a file-system parser knows of a volume's allocation for the quick scan: which blocks
// hold something worth reading, and the cluster geometry for the cluster-aligned test.
struct AllocationInfo {
  uint32_t SectorsPerCluster = 0;  // 0: unknown, every hit passes the alignment test
  uint64_t DataStartLba = 0;       // absolute first sector of the data area
  std::function<bool(uint64_t block_lba)> AcceptBlock;
};
// Loads a volume's allocation information; nothing when it cannot be loaded. One per
// FsType, installed by the file system that can answer it.
using AllocationInfoLoader = std::function<std::optional<AllocationInfo>(const PartInfo& volume)>;
void SetAllocationInfoLoader(uint32_t fs_type, AllocationInfoLoader loader);
std::optional<AllocationInfo> LoadAllocationInfo(const PartInfo& volume);

struct SweepRange {
  uint64_t first = 0;  // StartLba aligned down
  uint64_t end = 0;    // StartLba + SectorCount aligned down; its block is included
};
SweepRange SweepRangeOf(const PartInfo& device);

// Whether the scan is a whole-disk scan of a large disk, which gets a sampling pass.
bool WantsSamplingPass(const PartInfo& device);

// Fills the queue for a scan: in a quick mode with allocation information the blocks the
// file system accepts; otherwise the priority range and the sampling pass.
void BuildSchedule(const PartInfo& device, const ScanSettings& settings, uint32_t mode,
                   const std::optional<AllocationInfo>& allocation, RequestQueue& queue);

// Hands out the next block to read: requested blocks first, then (except in quick
// modes) the sequential sweep; each block at most once.
class BlockScheduler {
 public:
  BlockScheduler(BlockMap& map, RequestQueue& queue, SweepRange range, bool sweep);
  std::optional<uint64_t> NextBlock();
  bool InSamplingPass() const { return in_requests_; }

 private:
  BlockMap& map_;
  RequestQueue& queue_;
  SweepRange range_;
  uint64_t cursor_;
  bool sweep_;
  bool in_requests_ = true;
};

// ---- Per-sector handlers ---------------------------------------------------------------

// One block while it is examined.
struct BlockContext {
  const uint8_t* data = nullptr;  // 16384 sectors
  uint64_t lba = 0;
  const PartInfo* device = nullptr;
  const ScanSettings* settings = nullptr;
  HitList& hits;
  ScanProgressRecord& counters;
  uint32_t fileRecords = 0;  // FILE records found in this block
};

// The signature matcher and the sector classifier plug in here. Sector() runs for every
// sector in order, signature handlers before structure handlers.
class SectorHandler {
 public:
  virtual ~SectorHandler() = default;
  virtual void ScanStarts(const PartInfo& /*device*/, const ScanSettings& /*settings*/) {}
  virtual void Sector(const uint8_t* sector, uint64_t lba, BlockContext& block) = 0;
  // After the block's sectors (deferred hits waiting for this block complete here).
  virtual void BlockDone(BlockContext& /*block*/) {}
  virtual void ScanEnds() {}
};
enum class HandlerStage : uint32_t { kSignatures = 0, kStructures = 1 };
void RegisterSectorHandler(HandlerStage stage, std::shared_ptr<SectorHandler> handler);
void ClearSectorHandlers();

// ---- Steps installed by the layers above the scan -------------------------------------

struct ScanSession;

// Each is optional; an empty one is a step that is skipped. Installed before a scan
// starts, read by the scan threads.
struct ScanHooks {
  // Empties the per-scan lists of the file systems (MFT extents, INDX clusters) at
  // scan start, after the handling loop and before the end parses.
  std::function<void()> ClearFileSystemLists;
  // During the scan, with ShowWhileScanning and RebuildFromLoose: a block's FILE records
  // for the live rebuilding of volumes from loose records.
  std::function<void(const BlockContext& block, const BlockMap& map)> LooseFileRecords;
  // With ShowWhileScanning: the live list around a block, shown as carved files.
  std::function<void(uint64_t block, const PartInfo& device)> ShowLiveBlock;
  // During a sampling pass: the block's boot sectors and FILE records become requests.
  std::function<void(const HitList& block_hits, RequestQueue& queue, const PartInfo& device)>
      SamplingRequests;
  // End of scan, in order.
  std::function<void(HitList& hits, const PartInfo& device, uint32_t mode)> ResolveUnknownSizes;
  std::function<void(HitList& hits)> SuppressNestedHits;
  std::function<void(HitList& hits, std::vector<PartInfo>& parsed)> RemoveDuplicates;
  std::function<void(const HitList& hits, PartInfo& carved)> AddHitsAsFiles;
  std::function<void(PartInfo& carved)> RemoveEmptyTypeFolders;
  std::function<void(PartInfo& carved)> MatchIndxFilesBySize;
  std::function<void(DiskHandle& device, HitList& hits, std::vector<PartInfo>& list)>
      FoundPartitions;
  std::function<void(DiskHandle& device, HitList& hits, std::vector<PartInfo>& list)>
      RebuildFromLoose;
  std::function<void(std::vector<PartInfo>& list)> PlaceLeftoverIndxFiles;
  // Saving a scan (answers whether it was saved), and loading the saved scan named by the
  // device's SaveDataPath into the session's block map and hit lists. FindSavedScan names
  // the newest save of a device ("" when there is none).
  std::function<bool(ScanSession& session)> SaveScan;
  std::function<bool(ScanSession& session)> LoadSavedScan;
  std::function<std::u16string(const PartInfo& device)> FindSavedScan;
  // The clone edition: StartScan hands the target record here instead of scanning it when
  // the edition clones and the record qualifies; answers whether the clone started.
  std::function<bool(const PartInfo& record)> CloneInstead;
  // The video editions: the handling thread a new scan runs on instead of the ordinary
  // one; an empty answer keeps the ordinary one.
  std::function<std::function<void(std::shared_ptr<ScanSession>)>(const ScanSession& session)>
      HandThreadFor;
};
ScanHooks& MutableScanHooks();

// ---- The session -----------------------------------------------------------------------

// Whether the end of a scan saves it: by asking (when the scan ran long enough to be worth
// it), always, or never.
enum class ScanSaveChoice : uint8_t { kAsk, kAlways, kNever };

// Everything one scan owns. The threads share the ring, the map and the queue; the rest
// is the handling thread's.
struct ScanSession {
  PartInfo device;
  ScanSettings settings;
  uint32_t mode = 0;
  BlockRing ring;
  BlockMap map;
  RequestQueue queue;
  SweepRange range;
  bool sweep = true;
  std::optional<AllocationInfo> allocation;
  std::atomic<bool> reading_finished{false};
  std::atomic<bool> sampling{false};
  // The reader waits in a pause between two blocks (not in the middle of one).
  std::atomic<bool> reader_paused{false};
  // One hit list per block number, stored when the block has been examined.
  std::vector<HitList> found;
  // Per sector of [StartLba, StartLba + SectorCount): 0 for an all-zero sector, else the
  // number of 16-bit words up to the last non-zero one (256 stored as 255).
  TrackedBuffer fill_map;
  ScanProgressRecord progress;  // total, examined and the finding counters
  uint64_t at_start = 0;        // examined when the scan started
  // The partitions the end-of-scan processing produced.
  std::vector<PartInfo> partitions;
  bool end_processing_ran = false;
  bool save_offered = false;
  ScanSaveChoice save_choice = ScanSaveChoice::kAsk;
  // The blocks the schedule queued at the start (quick modes count their total from them).
  std::vector<uint64_t> queued;
  uint64_t queued_blocks = 0;
  // Every block handed to the reader, in reading order.
  std::mutex order_lock;
  std::vector<uint64_t> read_order;
  // The thread that takes the blocks from the ring; DiskFileScanHandThread when empty
  // (cloning puts its image writer here).
  std::function<void(std::shared_ptr<ScanSession>)> handThread;
  // What the file-system parses of this scan share (the directories already read).
  std::shared_ptr<FsParseContext> fs_context = std::make_shared<FsParseContext>();
};

// The running (or last) scan; null before the first.
std::shared_ptr<ScanSession> CurrentSession();
// The parse context of the running (or last) scan; a fresh one when no scan ran.
std::shared_ptr<FsParseContext> CurrentParseContext();

// A folder or desktop target with a path: partitions are neither found nor rebuilt there.
bool IsPathTarget(const PartInfo& device);

// Asks for a block to be read early (the file-system parsers and the structure handlers).
void RequestBlock(uint64_t lba);
void MarkBlock(uint64_t lba, uint8_t value);

// The hits of all blocks in block order: structuresOnly keeps codes above 219,
// insideDeviceOnly the hits inside the current device's range.
HitList CollectFound(bool structures_only, bool inside_device_only);
HitList CollectFound(const ScanSession& session, bool structures_only, bool inside_device_only);

// ---- The pieces of the threads ---------------------------------------------------------

// Whether the device qualifies for a SectorFillMap, and the fill value of one sector.
bool WantsFillMap(const PartInfo& device);
uint8_t SectorFill(const uint8_t* sector);

// Reads one block into `scan_block`, re-opening the device when it went away.
void ReadBlock(ScanSession& session, DiskHandle& handle, uint64_t lba, uint8_t* scan_block);

// After the read loop: the warning when at least one read in twenty failed, naming the
// blocks that had bad sectors and the exact amount lost; "" otherwise.
std::u16string ReadErrorText(uint64_t failures, uint64_t failedSectors, uint64_t attempts,
                             bool usb);

// Examines one block taken from the ring.
void HandleBlock(ScanSession& session, const uint8_t* scan_block,
                 const std::vector<std::shared_ptr<SectorHandler>>& handlers);

// The save offer's checks: elapsed scan time, the system volume, the examined blocks.
struct SaveOfferFacts {
  int64_t elapsed_seconds = 0;
  bool target_is_system_volume = false;  // the volume the program runs from
  uint64_t volume_sectors = 0;
  uint64_t examined_sectors = 0;
};
bool SaveOfferAllowed(const SaveOfferFacts& facts);
// Whether a paused scan holds still: the reader waits between two blocks and every block
// it read has been examined, so the block map and the hit lists do not change until the
// scan resumes (a save may read them meanwhile).
bool PausedScanIdle(const ScanSession& session);
// Offers to save the scan when SaveOfferAllowed; answers whether it was offered.
bool IfSaveScanData(ScanSession& session);

// End-of-scan processing; fills `list` and answers whether it holds anything.
bool DiskFileScanHandEnd(ScanSession& session, std::vector<PartInfo>& list);
bool HandFileTagFinded(ScanSession& session, HitList& hits, std::vector<PartInfo>& list);
// The end-of-scan filter by the options and the file page's type selection.
void FilterHits(HitList& hits, const ScanSettings& settings, const TypeSelection& selection);

// The threads. Normally started by StartScan; StartScanThread starts the scan thread on
// an already selected current device.
void DiskScanAndViewThread(std::shared_ptr<ScanSession> session);
void DiskFileScanHandThread(std::shared_ptr<ScanSession> session);
void StartScanThread(std::shared_ptr<ScanSession> session);
// Waits until both threads of the last scan have ended.
void WaitForScanThreads();
// Whether a thread of the scan is still running.
bool ScanThreadsRunning();

namespace pipeline_testing {
// Shortens the waits between re-open attempts and before the end-of-scan processing.
void SetDeviceRetryIntervalMs(uint32_t ms);
void SetEndProcessingPauseMs(uint32_t ms);
}  // namespace pipeline_testing

}  // namespace salvor
