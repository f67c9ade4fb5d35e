// One scan: what its threads share and what the end of the scan produces, the steps the
// layers above install, and the starting and joining of the two threads.
#pragma once

#include <atomic>
#include <cstdint>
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
#include "scan/blocks.h"
#include "scan/progress.h"
#include "scan/scan_settings.h"
#include "scan/schedule.h"
#include "scan/sector_handler.h"

namespace salvor {

// ---- Steps installed by the layers above the scan -------------------------------------

struct ScanSession;

// Each is optional; an empty one is a step that is skipped. Installed before a scan
// starts, read by the scan threads.
struct ScanHooks {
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
  std::function<void(DiskHandle& device, HitList& hits, std::vector<PartInfo>& list)>
      FoundPartitions;
  std::function<void(DiskHandle& device, HitList& hits, std::vector<PartInfo>& list)>
      RebuildFromLoose;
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
  // The thread that takes the blocks from the ring; ExaminerThread when empty
  // (cloning puts its image writer here).
  std::function<void(std::shared_ptr<ScanSession>)> examiner_thread;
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

// ---- The threads -----------------------------------------------------------------------

// Starts the reader thread on an already selected current device (StartScan normally does).
void StartScanThread(std::shared_ptr<ScanSession> session);
// Started by the reader: the session's examiner_thread, or ExaminerThread when it has none.
void StartExaminerThread(std::shared_ptr<ScanSession> session);
// Waits until both threads of the last scan have ended.
void WaitForScanThreads();
// Whether a thread of the scan is still running.
bool ScanThreadsRunning();

// Counts a scan thread out when it ends; each thread function holds one.
struct ScanThreadCount {
  ScanThreadCount() = default;
  ~ScanThreadCount();
  ScanThreadCount(const ScanThreadCount&) = delete;
  ScanThreadCount& operator=(const ScanThreadCount&) = delete;
};

}  // namespace salvor
