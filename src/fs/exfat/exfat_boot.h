// exFAT boot sectors: the records of volumes found in partition tables or by the sector
// scan, their labels, and the proof that a candidate boot sector is genuine.
#pragma once

#include <cstdint>
#include <span>

#include "device/part_info.h"
#include "device/sector_reader.h"

namespace salvor {

// The label from the root directory's first cluster (the first 0x83 entry); true when
// one was found. `part` names the volume and its boot sector.
bool ReadExfatLabel(DiskHandle& handle, PartInfo& part);

// The record of a volume whose boot sector the sector scan found at `lba`.
void MakeFoundExfatPart(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> bootSector,
                        uint64_t lba);

// The record of a volume found in a partition table: `part` starts as the disk's record;
// `tableSectors` is the entry's sector count (0: unknown).
void FillExfatPartInfo(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> bootSector,
                       uint64_t start, uint64_t tableSectors);

// Whether a candidate boot sector at `lba` is genuine: its root directory starts with
// label, bitmap and up-case entries, and its allocation table with the media entry.
bool IsGenuineExfatBootSector(DiskHandle& handle, std::span<const uint8_t> bootSector,
                              uint64_t lba);

// Installs the exFAT builder of table records (MakeRegionRecord).
void RegisterExfatRegionBuilder();

}  // namespace salvor
