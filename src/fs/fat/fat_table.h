// The file allocation table: loading it, reading its entries, the FAT32 table-sector
// test, and the scan-wide list of tables and directory clusters already read.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fat/fat_boot.h"
#include "fs/fs_common.h"

namespace salvor {

// Loads the volume's first allocation table (at most kMaxFatLoadSectors sectors), or the
// second when the first cannot be read or fails the FAT32 sector test, into
// part.FatTable. False when stopped.
bool LoadFatTable(PartInfo& part, DiskHandle& handle, const FsParseOptions& options);

// Entry `c` of a loaded table: 16-bit for FAT16, 32-bit as stored otherwise; 0 when it
// lies beyond the loaded bytes.
uint32_t FatEntry(std::span<const uint8_t> table, bool fat16, uint64_t c);
// Whether entry `c` lies inside the loaded bytes.
bool FatEntryLoaded(std::span<const uint8_t> table, bool fat16, uint64_t c);

// A sector of a FAT32 allocation table: media entries first, then entries 2-127 that are
// free, end marks or distinct cluster numbers.
bool IsFat32FatSector(std::span<const uint8_t> sector);

// Whether a candidate boot sector belongs to a real volume: its allocation table (or the
// second copy) starts as a table does.
bool IsGenuineFatBootSector(DiskHandle& handle, std::span<const uint8_t> bootSector, uint64_t lba);

// The first table of a volume for the scan's quick window test: at most 0x8000000 bytes.
std::vector<uint8_t> LoadFatForScan(DiskHandle& handle, const PartInfo& part);
// free_sectors <- sector_count - used clusters × spc (0 when that would be negative).
bool GetFatFreeSectors(DiskHandle& handle, PartInfo& part);

// Clusters met on one chain walk, so a looped table ends the walk. Kept as ranges of
// consecutive clusters: memory grows with the fragments of a chain, not its length.
class ClusterSet {
 public:
  // False when `c` was already met.
  bool Insert(uint64_t c);

 private:
  std::map<uint64_t, uint64_t> ranges_;  // first cluster -> one past the last
};

}  // namespace salvor
