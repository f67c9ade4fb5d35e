// Scan statistics and progress: the records that workers post into the status mailbox,
// and the caption, lines and bar that the progress displays make of them.
//
// The handling thread owns its progress record and posts copies; the displays only ever
// see copies taken from the mailbox, so no record is shared between threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/sector_reader.h"
#include "device/status_mailbox.h"

namespace salvor {

inline constexpr uint64_t kBlockSectors = 16384;  // one 8 MiB block
inline constexpr uint64_t kSectorsPerMib = 2048;

// Kind 2: posted by the handling thread after every block.
struct ScanProgressRecord {
  uint32_t kind = kStatusScanProgress;
  uint64_t total = 0;     // sectors to examine
  uint64_t examined = 0;  // sectors examined
  uint32_t files_found = 0;
  uint32_t ebr_count = 0;
  uint32_t ntfs_boot_count = 0;
  uint32_t fat_boot_count = 0;
  uint32_t exfat_boot_count = 0;
  uint32_t file_record_count = 0;
  uint32_t fat_dir_count = 0;
  uint32_t indx_count = 0;
  uint32_t exfat_dir_count = 0;  // only the recount of stored hits fills it

  // Adds one finding of type or structure `code` to its counter: codes below 177 are
  // files; 222 EBR, 223 NTFS boot, 224 FILE record, 225 index record, 226 and 227 FAT boot,
  // 229 FAT directory, 230 exFAT boot, 231 exFAT directory; anything else counts nowhere.
  void Count(uint32_t code);
};

// Kind 1: the end-of-scan record the file-system parsers fill.
struct ParseDoneRecord {
  uint32_t kind = kStatusParseDone;
  uint32_t files = 0;
  uint32_t dirs = 0;
  uint32_t deleted_files = 0;
  uint32_t deleted_dirs = 0;
};

// Kind 3: the recovery copy.
struct CopyProgressRecord {
  uint32_t kind = kStatusCopy;
  uint32_t done_mib = 0;
  uint32_t total_mib = 0;
  uint32_t files_done = 0;
  uint32_t files_total = 0;
  uint32_t current_done_mib = 0;
  uint32_t current_total_mib = 0;
};

// Kind 4: preparation before a copy.
struct PrepareProgressRecord {
  uint32_t kind = kStatusPrepare;
  uint32_t done_mib = 0;
  uint32_t total_mib = 0;
};

// Kinds 7, 8, 9: loading, saving and handling a scan save; done and in all.
template <uint32_t Kind>
struct CountProgressRecord {
  uint32_t kind = Kind;
  uint32_t done = 0;
  uint32_t total = 0;
};
using SaveLoadRecord = CountProgressRecord<kStatusSaveLoad>;
using SaveWriteRecord = CountProgressRecord<kStatusSaveWrite>;
using SaveHandleRecord = CountProgressRecord<kStatusSaveHandle>;

// Kind 10: sorting files into the classification views.
struct SortingRecord {
  uint32_t kind = kStatusSorting;
  uint32_t reserved = 0;
  uint32_t sorted = 0;  // the node number reached
  uint32_t total = 0;   // the table's next free number
};

// Kind 12: MP4/MOV fragment reassembly.
using Mp4ReassemblyRecord = CountProgressRecord<kStatusMp4Reassembly>;

// Kind 13: the MTS fragment scan.
struct MtsScanRecord {
  uint32_t kind = kStatusMtsScan;
  uint64_t total = 0;     // sectors
  uint64_t examined = 0;  // sectors
  uint32_t fragments = 0;
};

// Kind 14: cloning, counted in transfer chunks of 8,389,120 bytes.
struct CloneProgressRecord {
  uint32_t kind = kStatusCloning;
  uint32_t expected = 0;
  uint32_t read = 0;
  uint32_t failed = 0;
};
inline constexpr uint64_t kCloneChunkBytes = 8'389'120;

// Posts the record when the mailbox is empty (a sender never waits).
bool PostProgress(StatusMailbox& status, const ScanProgressRecord& record);

// Counts the hits a loaded scan already holds into `record`: every hit whose LBA lies from
// `rangeFirst` up to `rangeEnd` + 16384 adds to the counter of its code. Every 787 hits
// the caption "ProcessSectorInfo" is posted to `status` with "SectorInfo: done / in all".
// `hitAt(i)` gives hit i's code and LBA.
using HitAt = std::function<std::pair<uint32_t, uint64_t>(size_t index)>;
void RecountStoredHits(ScanProgressRecord& record, size_t hitCount, const HitAt& hitAt,
                       uint64_t rangeFirst, uint64_t rangeEnd, StatusMailbox& status);

// What a scan's clock gives the time line (ScanSession::ClockValues).
struct ScanClockValues {
  int64_t start_seconds = 0;    // NowUtcSeconds() when the scan started
  uint64_t paused_seconds = 0;  // total time spent paused
  uint64_t at_start = 0;        // sectors already examined when the scan started
};
// now - start - paused in whole seconds, 0 when that is not positive.
uint64_t ElapsedSeconds(const ScanClockValues& clock, int64_t nowSeconds);

// The remembered estimate: grows only by 10 % or more at once, else counts down by one
// second every two seconds (2001 ms or more since the last change).
class RemainingTime {
 public:
  // `rate` in sectors per second (not 0). Returns the seconds to show.
  uint64_t Update(uint64_t done, uint64_t total, uint64_t rate, uint64_t tickMs);
  uint64_t Shown() const { return shown_; }
  void Forget() {
    shown_ = 0;
    tick_ = 0;
  }

 private:
  uint64_t shown_ = 0;
  uint64_t tick_ = 0;
};

// The raw estimate before smoothing: (total - done) / rate scaled by 0.7 + 0.3 x done/total,
// whole seconds; 0 when done >= total or rate is 0.
uint64_t EstimateRemaining(uint64_t done, uint64_t total, uint64_t rate);

// Inputs of the time line besides the progress counts.
struct TimeLineInput {
  uint64_t elapsed = 0;  // seconds, pause excluded
  uint64_t done = 0;     // sectors examined, at most total
  uint64_t total = 0;
  uint64_t at_start = 0;
  uint64_t read_attempts = 0;  // scan reads of the sector reader
  uint64_t read_failures = 0;
  uint64_t tick_ms = 0;  // for the remaining-time smoothing
};
// Elapsed time, then (after the first minute) the remaining time and the rate, then the
// read success rate; empty while elapsed is 0.
std::u16string TimeLine(const TimeLineInput& in, RemainingTime& remaining);

// What a progress display shows for one mailbox record.
struct StatusView {
  std::u16string caption;
  std::vector<std::u16string> lines;
  std::optional<uint32_t> percent;  // the bar; nullopt leaves it where it is
};

// The four scan lines and the bar of a kind-2 record.
StatusView ScanProgressView(const ScanProgressRecord& record, const TimeLineInput& timing,
                            RemainingTime& remaining);
// The progress dialog's and the result window's forms of the end-of-scan record.
StatusView ParseDoneView(const ParseDoneRecord& record);
std::u16string ParseDoneResultLine(const ParseDoneRecord& record);

// Any record: caption, lines and bar. For kinds 2 and 13 the time line is built from
// `timing` (its done and total are taken from the record).
StatusView DescribeStatus(const StatusRecord& record, const TimeLineInput& timing,
                          RemainingTime& remaining);

// The result window's recover button during a live scan: "RecoverWait" while the setting
// MustScanEnd is on, else "RecoverImmediately".
std::u16string RecoverButtonText();

// done x 100 / total, 100 when total is 0 (nothing to do is all done), at most 100.
uint32_t ProgressPercent(uint64_t done, uint64_t total);

// The time-line inputs of a scan now: its clock, its read counters and the tick.
TimeLineInput CurrentTiming(const ScanClockValues& clock, const ReadCounters& reads);

}  // namespace salvor
