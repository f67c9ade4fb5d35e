// FAT16 and FAT32 boot-sector fields and the geometry derived from them: where the
// allocation tables, the FAT16 root region and the clusters lie.
#pragma once

#include <cstdint>
#include <span>

#include "base/le_bytes.h"
#include "device/part_info.h"

namespace salvor {

inline constexpr uint32_t kFat16EndMark = 0xFFF8;
inline constexpr uint32_t kFat32EndMark = 0x0FFFFFF8;
inline constexpr uint32_t kFat32Mask = 0x0FFFFFFF;
inline constexpr uint32_t kFat32LastCluster = 0x0FFFFFEF;
// The most allocation-table sectors a parse loads (128 MiB).
inline constexpr uint32_t kMaxFatLoadSectors = 0x40000;

struct FatGeometry {
  uint32_t spc = 0;
  uint32_t reserved = 0;
  uint32_t fats = 0;
  uint32_t root_entries = 0;
  uint32_t fat_size16 = 0;
  uint32_t fat_size32 = 0;
  uint32_t fat_size = 0;
  uint32_t total_sectors = 0;
  uint32_t root_cluster = 0;
  uint32_t root_sectors = 0;
  uint64_t first_fat = 0;   // LBA of the first allocation table
  uint64_t root_lba = 0;    // FAT16 root region
  uint64_t first_data = 0;  // LBA of cluster 2
  uint64_t cluster_count = 0;
  bool fat16 = false;  // 16-bit table entries (fs_type 10)

  // Cluster numbers 2 .. clusterCount + 1 address the data area; anything above lies
  // past the end of the volume.
  bool IsValidCluster(uint64_t c) const { return c >= 2 && c <= cluster_count + 1; }
  uint64_t ClusterLba(uint64_t c) const { return first_data + uint64_t{spc} * (c - 2); }
  uint32_t EndMark() const { return fat16 ? kFat16EndMark : kFat32EndMark; }
};

// The geometry of a FAT volume from the record's boot-sector copy and start_lba. Volumes
// below 32 MiB keep their size in the 16-bit count at 0x13; the 32-bit one is read when
// that is 0.
FatGeometry FatGeometryOf(std::span<const uint8_t> bootSector, uint64_t startLba, FsType fsType);
FatGeometry FatGeometryOf(const PartInfo& part);

// The total-sectors count of a boot sector (0x13 when nonzero, else 0x20).
uint32_t FatTotalSectors(std::span<const uint8_t> bootSector);

// FsType::Fat32 or FsType::Fat16 for a FAT boot sector, FsType::None otherwise. FAT16 sectors are
// taken whatever drive geometry they name: small media formatted on Linux carry 32 heads or 4.
FsType FatBootSectorType(std::span<const uint8_t> bootSector);
// FAT16 or FAT32 boot sector with usable geometry: a nonzero cluster size, table size and
// cluster count. FAT12 volumes (below 4085 clusters) are not FAT16 and fail.
bool IsUsableFatBootSector(std::span<const uint8_t> bootSector);
inline constexpr uint64_t kMinFat16Clusters = 4085;

}  // namespace salvor
