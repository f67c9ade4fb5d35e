// The NTFS journal analysis: files assembled per record number from transaction-log and
// change-journal events, and what they give the partition's node table: sizes and runs
// of deleted files, parents that are gone, and files whose records were reused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"
#include "fs/ntfs/journal_events.h"

namespace salvor {

// Assembles candidates from `events` (sorted here by record number and LSN); the result
// is in record-number order.
std::vector<LogEvent> BuildLogCandidates(std::vector<LogEvent> events);

// Applies the candidates to the partition's table (nodes found through the journal carry
// kNtfsJournalFlag).
class LogCandidateSet {
 public:
  LogCandidateSet(PartInfo& part, const JournalVolume& volume, std::vector<LogEvent> candidates);

  void FillDeletedFromLog();
  void ReparentFromLog();
  void AddLogCandidates();

  uint32_t ResolveLogParent(uint32_t parent, const LogEvent* reference);
  uint32_t MakeLogDirectory(LogEvent& candidate);
  uint32_t ResolveDirParent(uint32_t parent, uint64_t lsn);
  // The first sector of a candidate's data, guessed from its record neighbours' data;
  // nullopt below record 20.
  std::optional<uint64_t> GuessDataStart(const LogEvent& candidate) const;

  std::span<LogEvent> CandidatesOf(uint32_t number);

 private:
  PartInfo& part_;
  JournalVolume volume_;
  std::vector<LogEvent> candidates_;
  uint32_t depth_ = 0;  // nesting of directories made for one parent chain
};

// The whole analysis of a volume whose MFT walk has filled its table: nothing happens
// without $LogFile (16 KiB to 128 MiB) and $Bitmap.
void AnalyzeJournal(DiskHandle& handle, PartInfo& part, const FsParseOptions& options);

}  // namespace salvor
