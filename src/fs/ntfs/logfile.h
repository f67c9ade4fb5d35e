// The NTFS transaction log ($LogFile): page fix-ups, the walk of record pages with records
// that run on into the next page, and the ordered, checked copies of the records the
// journal analysis reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/le_bytes.h"
#include "fs/ntfs/ntfs_layout.h"

namespace salvor {

inline constexpr size_t kLogPageSize = 4096;
// Offset of the NTFS client data (redo/undo operations) in a log record.
inline constexpr size_t kLogClientOffset = ntfs_log_record::kRedoOperation;

// One log record kept for analysis: its bytes from the record header on, its place in
// the log (page index * 4096 + offset in the page, where it began) and its LSN.
struct LogRecordCopy {
  uint32_t position = 0;
  uint64_t lsn = 0;
  std::vector<uint8_t> bytes;

  std::span<const uint8_t> view() const { return bytes; }
  uint64_t PreviousLsn() const { return Le64(bytes, ntfs_log_record::kClientPreviousLsn); }
  uint64_t UndoNextLsn() const { return Le64(bytes, ntfs_log_record::kClientUndoNextLsn); }
  uint32_t ClientLength() const { return Le32(bytes, ntfs_log_record::kClientDataLength); }
  uint16_t RedoOp() const { return Le16(bytes, ntfs_log_record::kRedoOperation); }
  uint16_t UndoOp() const { return Le16(bytes, ntfs_log_record::kUndoOperation); }
  uint16_t RedoOffset() const { return Le16(bytes, ntfs_log_record::kRedoOffset); }
  uint16_t RedoLength() const { return Le16(bytes, ntfs_log_record::kRedoLength); }
  uint16_t UndoOffset() const { return Le16(bytes, ntfs_log_record::kUndoOffset); }
  uint16_t UndoLength() const { return Le16(bytes, ntfs_log_record::kUndoLength); }
  uint16_t RecordOffset() const { return Le16(bytes, ntfs_log_record::kRecordOffset); }
  uint16_t AttributeOffset() const { return Le16(bytes, ntfs_log_record::kAttributeOffset); }
  uint16_t ClusterIndex() const { return Le16(bytes, ntfs_log_record::kClusterBlockOffset); }
  uint32_t TargetVcn() const { return Le32(bytes, ntfs_log_record::kTargetVcn); }
  uint32_t TargetLcn() const { return Le32(bytes, ntfs_log_record::kTargetLcn); }
  // The redo and undo parts; empty unless they lie wholly inside the client data and the
  // bytes kept.
  std::span<const uint8_t> RedoData() const { return Part(RedoOffset(), RedoLength()); }
  std::span<const uint8_t> UndoData() const { return Part(UndoOffset(), UndoLength()); }

 private:
  std::span<const uint8_t> Part(uint16_t offset, uint16_t length) const;
};

// Puts back the saved update-sequence values of every log page whose signature, offset
// and count are those of a 4096-byte page and whose sectors all end in the sequence
// number; other pages stay as they are.
void ApplyLogPageFixups(std::span<uint8_t> log);

// Walks the record pages of a fixed-up log in file order and keeps a copy of every
// record whose operation the analysis reads, records split over two pages whole.
std::vector<LogRecordCopy> CollectLogRecords(std::span<const uint8_t> log);

// Sorts the copies by LSN (dropping repeats), drops those that fail the length checks,
// clears implausible back links, empties parts that overrun the client data and joins
// volume-bitmap changes that continue over bitmap clusters of `clusterBytes`.
void OrderLogRecords(std::vector<LogRecordCopy>& records, uint32_t clusterBytes);

}  // namespace salvor
