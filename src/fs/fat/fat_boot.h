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
  uint32_t rootEntries = 0;
  uint32_t fatSize16 = 0;
  uint32_t fatSize32 = 0;
  uint32_t fatSize = 0;
  uint32_t totalSectors = 0;
  uint32_t rootCluster = 0;
  uint32_t rootSectors = 0;
  uint64_t firstFat = 0;   // LBA of the first allocation table
  uint64_t rootLba = 0;    // FAT16 root region
  uint64_t firstData = 0;  // LBA of cluster 2
  uint64_t clusterCount = 0;
  bool fat16 = false;  // 16-bit table entries (FsType 10)

  // Cluster numbers 2 .. clusterCount + 1 address the data area; anything above lies
  // past the end of the volume.
  bool IsValidCluster(uint64_t c) const { return c >= 2 && c <= clusterCount + 1; }
  uint64_t ClusterLba(uint64_t c) const { return firstData + uint64_t{spc} * (c - 2); }
  uint32_t EndMark() const { return fat16 ? kFat16EndMark : kFat32EndMark; }
};

// The geometry of a FAT volume from the record's boot-sector copy and StartLba. Volumes
// below 32 MiB keep their size in the 16-bit count at 0x13; the 32-bit one is read when
// that is 0.
FatGeometry FatGeometryOf(std::span<const uint8_t> bootSector, uint64_t startLba, uint32_t fsType);
FatGeometry FatGeometryOf(const PartInfo& part);

// The total-sectors count of a boot sector (0x13 when nonzero, else 0x20).
uint32_t FatTotalSectors(std::span<const uint8_t> bootSector);

// kFsFat32 or kFsFat16 for a FAT boot sector, kFsNone otherwise. FAT16 sectors are taken
// whatever drive geometry they name: small media formatted on Linux carry 32 heads or 4.
uint32_t FatBootSectorType(std::span<const uint8_t> bootSector);
// FAT16 or FAT32 boot sector with usable geometry: a nonzero cluster size, table size and
// cluster count. FAT12 volumes (below 4085 clusters) are not FAT16 and fail.
bool IsUsableFatBootSector(std::span<const uint8_t> bootSector);
inline constexpr uint64_t kMinFat16Clusters = 4085;

}  // namespace salvor
