// The NTFS transaction log ($LogFile): page fix-ups, the walk of record pages with records
// that run on into the next page, and the ordered, checked copies of the records the
// journal analysis reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/le_bytes.h"

namespace salvor {

inline constexpr size_t kLogPageSize = 4096;
// Offset of the NTFS client data (redo/undo operations) in a log record.
inline constexpr size_t kLogClientOffset = 0x30;

// One log record kept for analysis: its bytes from the record header on, its place in
// the log (page index * 4096 + offset in the page, where it began) and its LSN.
struct LogRecordCopy {
  uint32_t position = 0;
  uint64_t lsn = 0;
  std::vector<uint8_t> bytes;

  std::span<const uint8_t> view() const { return bytes; }
  uint64_t PreviousLsn() const { return Le64(bytes, 0x08); }
  uint64_t UndoNextLsn() const { return Le64(bytes, 0x10); }
  uint32_t ClientLength() const { return Le32(bytes, 0x18); }
  uint16_t RedoOp() const { return Le16(bytes, 0x30); }
  uint16_t UndoOp() const { return Le16(bytes, 0x32); }
  uint16_t RedoOffset() const { return Le16(bytes, 0x34); }
  uint16_t RedoLength() const { return Le16(bytes, 0x36); }
  uint16_t UndoOffset() const { return Le16(bytes, 0x38); }
  uint16_t UndoLength() const { return Le16(bytes, 0x3A); }
  uint16_t RecordOffset() const { return Le16(bytes, 0x40); }
  uint16_t AttributeOffset() const { return Le16(bytes, 0x42); }
  uint16_t ClusterIndex() const { return Le16(bytes, 0x44); }
  uint32_t TargetVcn() const { return Le32(bytes, 0x48); }
  uint32_t TargetLcn() const { return Le32(bytes, 0x50); }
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
