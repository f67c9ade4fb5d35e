// One scan: its state, clock and threads, what its threads share and what the end of the
// scan produces; what the layers above lend it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/tracked_memory.h"
#include "carving/hit_entry.h"
#include "device/enumeration.h"
#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"
#include "scan/blocks.h"
#include "scan/file_run_list.h"
#include "scan/progress.h"
#include "scan/real_partitions.h"
#include "scan/scan_control.h"
#include "scan/scan_settings.h"
#include "scan/schedule.h"
#include "scan/sector_handler.h"

namespace salvor {

class ResultSet;

struct ScanSession;

// What the layers above the scan lend it, given with its start (both front ends take
// them from app::FrontEndScanServices). Each is optional; an empty one is not offered.
struct ScanServices {
  // Saving a scan (answers whether it was saved), and loading the saved scan named by the
  // device's save_data_path into the session's block map and hit lists. find_saved_scan names
  // the newest save of a device ("" when there is none).
  std::function<bool(ScanSession& session)> save_scan;
  std::function<bool(ScanSession& session)> load_saved_scan;
  std::function<std::u16string(const PartInfo& device)> find_saved_scan;
  // The clone edition: StartScan hands the target record here instead of scanning it when
  // the edition clones and the record qualifies; answers the started clone, or null.
  std::function<std::shared_ptr<ScanSession>(const PartInfo& record, ResultSet& results)>
      clone_instead;
  // The video editions: the handling thread a new scan runs on instead of the ordinary
  // one; an empty answer keeps the ordinary one.
  std::function<std::function<void(std::shared_ptr<ScanSession>)>(const ScanSession& session)>
      hand_thread_for;
  // A pause before the end processing, so that a window can show its note first; a stop
  // ends it at once. 0 on the command line.
  uint32_t end_pause_ms = 0;
  // The wait between attempts to reopen a device that went away.
  uint32_t device_retry_ms = 1000;
};

// ---- The session -----------------------------------------------------------------------

// Whether the end of a scan saves it: by asking (when the scan ran long enough to be worth
// it), always, or never.
enum class ScanSaveChoice : uint8_t { kAsk, kAlways, kNever };

// Everything one scan owns: its state and clock, its two threads, what the threads share
// (the ring, the map and the queue) and what the end of the scan produces. Two sessions
// share nothing, so two scans can run side by side in one process. A front end keeps the
// session it started to pause, resume, stop and wait for it.
struct ScanSession {
  // Lends the session's mailbox to its parse context.
  ScanSession();
  // Ends and joins the threads (a thread that drops the last reference is detached).
  ~ScanSession();
  ScanSession(const ScanSession&) = delete;
  ScanSession& operator=(const ScanSession&) = delete;

  PartInfo device;
  // The device lists the target was chosen from (the volumes of a disk, the program's
  // own volume).
  std::shared_ptr<const DeviceLists> devices = std::make_shared<const DeviceLists>();
  ScanSettings settings;
  uint32_t mode = 0;
  // Where the scan lists what it finds, live and at its end; given at the start and
  // outliving the scan's threads. The session without one lists nowhere.
  ResultSet* results = nullptr;
  // What the layers above lend this scan (saving it, loading a save).
  ScanServices services;
  // Whether the result set may sort the files into its classification views (the
  // setting ClassifyFile decides as well).
  bool classify = true;
  // Whether sectors that look like FAT directory entries are classified (code 229).
  bool fat_dirs = false;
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
  // Per sector of [start_lba, start_lba + sector_count): 0 for an all-zero sector, else the
  // number of 16-bit words up to the last non-zero one (256 stored as 255).
  TrackedBuffer fill_map;
  ScanProgressRecord progress;        // total, examined and the finding counters
  std::atomic<uint64_t> at_start{0};  // examined when the scan started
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
  // The per-sector handlers of this scan, made when its examiner starts.
  std::vector<std::shared_ptr<SectorHandler>> handlers;
  // Where the scan's threads post their progress records and texts, for the front end
  // that follows this scan; shared with the parse context.
  std::shared_ptr<StatusMailbox> status = std::make_shared<StatusMailbox>();
  // What the file-system parses of this scan share (the directories already read).
  std::shared_ptr<FsParseContext> fs_context = std::make_shared<FsParseContext>();
  // The partition starts and file starts listed so far.
  KnownStarts starts;
  // Blocks of loose FILE records waiting for their run to be complete.
  FileRunList file_runs;
  // The scan's elapsed time without its pauses.
  ScanClock clock;
  // What the scan's reads met: its reader's handle counts here.
  ReadTally reads;

  // ---- State: read by the user interface and both threads -----------------------------
  uint32_t State() const { return state_.load(); }
  bool StopRequested() const { return State() == kScanStopRequested; }
  void SetState(uint32_t state);
  // Sets `to` only when the state is `from`; answers whether it did.
  bool ChangeState(uint32_t from, uint32_t to);
  // The pause, resume and stop buttons.
  void Pause();
  void Resume();
  void Stop();
  // Waits while the scan is paused; false when it is being stopped.
  bool WaitWhilePaused();
  // Waits `ms`, waking early once the scan is stopped.
  void SleepUnlessStopped(uint32_t ms);
  // Answers true once the scan is stopped; for the parsers' stop checks.
  std::stop_token StopToken() const { return stop_.get_token(); }
  // The time line's inputs: start, the pauses that ended, examined at the start.
  ScanClockValues ClockValues() const;

  // ---- Threads ---------------------------------------------------------------------------
  // Whether a thread of the scan is still running.
  bool Running() const { return threads_.load() > 0; }
  // Waits until both threads have ended.
  void Join();

 private:
  friend void StartScanThread(std::shared_ptr<ScanSession> session);
  friend void StartExaminerThread(std::shared_ptr<ScanSession> session);
  friend struct ScanThreadCount;

  std::atomic<uint32_t> state_{kScanReadingDone};
  std::mutex state_lock_;
  std::condition_variable_any state_changed_;
  std::stop_source stop_;
  std::mutex thread_lock_;
  std::jthread reader_;
  std::jthread examiner_;
  // Counted up before a thread is created and down as its last step.
  std::atomic<int> threads_{0};
};

// A folder or desktop target with a path: partitions are neither found nor rebuilt there.
bool IsPathTarget(const PartInfo& device);

// The hits of all blocks in block order: structuresOnly keeps codes above 219,
// insideDeviceOnly the hits inside the session's device range.
HitList CollectFound(const ScanSession& session, bool structures_only, bool inside_device_only);

// The time-line inputs of a scan now; zeros without one.
TimeLineInput ScanTiming(const ScanSession* session);

// ---- The threads -----------------------------------------------------------------------

// Starts the session's reader thread, which prepares the scan and starts the examiner
// (StartScan normally does this).
void StartScanThread(std::shared_ptr<ScanSession> session);
// Started by the reader: the session's examiner_thread, or ExaminerThread when it has none.
void StartExaminerThread(std::shared_ptr<ScanSession> session);

// Counts a scan thread out when it ends; each thread function holds one.
struct ScanThreadCount {
  explicit ScanThreadCount(ScanSession& session) : session_(session) {}
  ~ScanThreadCount();
  ScanThreadCount(const ScanThreadCount&) = delete;
  ScanThreadCount& operator=(const ScanThreadCount&) = delete;

 private:
  ScanSession& session_;
};

}  // namespace salvor
