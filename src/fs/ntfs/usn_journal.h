// The NTFS change journal ($UsnJrnl:$J): its version-2 records and the delete records the
// journal analysis interleaves with the transaction log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"
#include "fs/ntfs/ntfs_types.h"

namespace salvor {

inline constexpr size_t kUsnBlockSize = 4096;

struct UsnDeleteRecord {
  uint32_t file = 0;    // record number (low 32 bits of the file reference)
  uint32_t parent = 0;  // the parent's record number
  uint64_t usn = 0;
  std::u16string name;
  bool directory = false;  // set by MarkDeletedDirectories
};

// Appends the delete records of one stretch of $J. Records never cross a 4096-byte
// block; a record that fails its checks or would run past its block or `bytes` moves
// the walk to the next block.
void ParseUsnRecords(std::span<const uint8_t> bytes, std::vector<UsnDeleteRecord>& out);

// Orders by USN, dropping any whose USN is not above the one kept before, then marks as
// directories the records whose number an earlier record named as its parent.
void SortAndMarkDeletes(std::vector<UsnDeleteRecord>& records);

// The runs and real size of the "$J" stream in the FILE record `record` (the $UsnJrnl
// record of `part`); false when the record has none or its run list is bad.
bool FindUsnJournalStream(std::span<const uint8_t> record, const PartInfo& part, RunList& runs,
                          uint64_t& size);

// Reads the $J stream of the volume's $UsnJrnl (found in the partition's table) and
// returns its delete records, sorted and marked. Holes and all-zero stretches of a
// wrapped journal are passed over, not taken as its end.
std::vector<UsnDeleteRecord> ReadUsnDeletes(DiskHandle& handle, PartInfo& part,
                                            const StopRequest& stop);

}  // namespace salvor
