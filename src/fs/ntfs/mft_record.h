// FILE records of the master file table: reading with fix-ups, walking attributes and
// turning one record into a found-file node.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/ntfs/ntfs_types.h"
#include "results/file_node.h"

namespace salvor {

class KnownNtfsRuns;

// Puts the update-sequence entries back over the last two bytes of each sector of one
// 1024-byte record. The sequence number is not compared, so a torn record is still used.
void ApplyFixups(std::span<uint8_t> record);

// Reads `count` consecutive records at `lba` (2 * count sectors) and applies the
// fix-ups; an LBA whose high half is 0x10000 or more gives zeroed records and success.
// `buffer` must hold count * 1024 bytes.
bool ReadMftRecords(DiskHandle& handle, uint64_t lba, uint32_t count, uint8_t* buffer);
inline bool ReadMftRecord(DiskHandle& handle, uint64_t lba, uint8_t* buffer) {
  return ReadMftRecords(handle, lba, 1, buffer);
}

// Offset of the first attribute of `type` at or after the attribute at `after` (from
// the first one when none); nullopt for a record without "FILE", at an end marker, a
// bad length or when fewer than 16 bytes remain.
std::optional<size_t> FindAttr(std::span<const uint8_t> record, uint32_t type,
                               std::optional<size_t> after = std::nullopt);

// The value of the resident attribute at `offset` when it lies wholly inside the record.
std::optional<std::span<const uint8_t>> ResidentValue(std::span<const uint8_t> record,
                                                      size_t offset);

// The mapping pairs of the non-resident attribute at `offset`; nullopt when the header
// does not fit.
std::optional<std::span<const uint8_t>> MappingPairs(std::span<const uint8_t> record,
                                                     size_t offset);

// One FILE record to a node. `position` is the record's place in the $MFT when known;
// it numbers records whose header has no number field (NTFS 1.2/3.0). Accepted: an
// extension record holding a part of the unnamed $DATA (flag Hidden, parent = base
// record), or a record with a usable name. Short $INDEX_ALLOCATION runs go into
// `known_runs`' index clusters when it is given.
bool ParseFileRecord(std::span<const uint8_t> record, const PartInfo& part, FileNode& node,
                     std::optional<uint32_t> position = std::nullopt,
                     KnownNtfsRuns* known_runs = nullptr);

// A pending resident attribute list keeps the list bytes and then the base record's own
// mapping pairs in `runs`; this is the length of the list part.
uint32_t PendingListBytes(const FileNode& node);

}  // namespace salvor
