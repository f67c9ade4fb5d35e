// What the sector scan asks of FAT volumes: the summary of a sector of directory
// entries, the quick-scan window test over a loaded table, and the length of a found
// FAT32 allocation table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "device/part_info.h"

namespace salvor {

inline constexpr uint8_t kCodeFatTable = 228;
inline constexpr uint8_t kCodeFatDir = 229;

// The annotation of a sector of directory entries (code 229).
struct FatDirSummary {
  enum Shape : uint32_t { kLabel = 1, kDotEntries = 2, kOther = 3 };
  uint32_t shape = kOther;
  uint32_t time = 0;  // packed creation time of the last normal entry
  uint32_t own_cluster = 0;
  uint32_t parent_cluster = 0;
  uint32_t highest_cluster = 0;
  uint8_t normal_entries = 0;
  uint8_t long_entries = 0;
  uint16_t directories = 0;
};

// The summary of one 512-byte sector of directory entries; nullopt when the sector is
// rejected (the scan then gives it no type).
std::optional<FatDirSummary> SummarizeFatDirSector(std::span<const uint8_t> sector);

// Whether sectors [first, last] hold a free cluster by the volume's loaded table: false
// when the window misses the volume, true when it touches the area before the clusters
// or reaches past the end. Entries beyond the loaded part of the table count as free, so
// the upper part of a large volume is still read.
bool FatWindowHasFreeCluster(const PartInfo& part, std::span<const uint8_t> fat, uint64_t first,
                             uint64_t last);

// The length of a FAT32 allocation table found at the start of `data`.
struct FatTableLength {
  enum Status : uint8_t { kDeferred = 3, kSized = 5, kRejected = 6 };
  Status status = kDeferred;
  uint64_t bytes = 0;  // with kSized: the table's length up to its second copy
};
FatTableLength FatTableRunSize(std::span<const uint8_t> data);

}  // namespace salvor
