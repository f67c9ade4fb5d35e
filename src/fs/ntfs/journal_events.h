// Events of the NTFS journal analysis: what one transaction-log record or one change
// journal delete record says about a file, and which file a cluster allocation belongs to.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "device/part_info.h"
#include "fs/fs_common.h"
#include "fs/ntfs/logfile.h"
#include "fs/ntfs/usn_journal.h"
#include "results/file_node.h"

namespace salvor {

enum LogEventType : uint32_t {
  kEvHeaderOnly = 0,
  kEvInitRecord = 2,
  kEvFreeRecord = 3,
  kEvIndexAdd = 4,
  kEvIndexDelete = 5,
  kEvTimes = 6,
  kEvSize = 7,
  kEvMappingPairs = 8,
  kEvUsnRecord = 9,
  kEvClustersSet = 10,
  kEvClustersClear = 11,
  kEvRecordAllocated = 12,
  kEvRecordFreed = 13,
  kEvJournalDelete = 14,
};

struct LogEvent {
  uint32_t log_position = 0;
  uint32_t event_type = 0;
  uint32_t record_number = 0;
  uint32_t parent_number = 0;
  uint32_t other_number = 0;
  uint32_t made_number = 0;
  uint64_t lsn = 0;
  uint64_t previous_lsn = 0;
  uint16_t attribute_offset = 0;
  uint32_t bit_count = 0;
  uint8_t name_space = 0;
  uint64_t usn = 0;
  uint32_t from_journal = 0;
  FileNode node;
};

// What the analysis needs of the volume: its place, cluster size and the extents of the
// cluster bitmap ($Bitmap) relative to the volume's first sector.
struct JournalVolume {
  uint64_t start_lba = 0;
  uint32_t spc = 0;
  std::vector<std::pair<uint64_t, uint64_t>> bitmap_extents;  // first sector, sector count
  const PartInfo* part = nullptr;                             // for reading FILE images
  uint32_t ClusterBytes() const { return spc * 512; }
};

// One event per ordered log record that says something the analysis reads; `progress`
// (may be empty) gets (i, n) every 367 records.
std::vector<LogEvent> MakeLogEvents(std::span<const LogRecordCopy> records,
                                    const JournalVolume& volume,
                                    const std::function<void(size_t, size_t)>& progress);

// Gives each cluster-bitmap event the record number of the file whose transaction it
// belongs to.
void AttributeClusterEvents(std::vector<LogEvent>& events);

// Places the change journal's delete records among the events, before the logged USN
// record that follows them.
void InterleaveDeletes(std::vector<LogEvent>& events, std::span<const UsnDeleteRecord> deletes);

}  // namespace salvor
