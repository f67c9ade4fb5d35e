// Boot-sector geometry of FAT16 and FAT32 volumes.
#include "fs/fat/fat_boot.h"

#include <algorithm>

#include "device/boot_sector.h"

namespace salvor {

uint32_t FatTotalSectors(std::span<const uint8_t> boot) {
  const uint32_t small = Le16(boot, 0x13);
  return small != 0 ? small : Le32(boot, 0x20);
}

FatGeometry FatGeometryOf(std::span<const uint8_t> boot, uint64_t startLba, uint32_t fsType) {
  FatGeometry g;
  g.spc = boot.size() > 0x0D ? boot[0x0D] : 0;
  g.reserved = Le16(boot, 0x0E);
  g.fats = boot.size() > 0x10 ? boot[0x10] : 0;
  g.rootEntries = Le16(boot, 0x11);
  g.fatSize16 = Le16(boot, 0x16);
  g.fatSize32 = Le32(boot, 0x24);
  g.fatSize = g.fatSize16 != 0 ? g.fatSize16 : g.fatSize32;
  g.totalSectors = FatTotalSectors(boot);
  g.rootCluster = Le32(boot, 0x2C);
  g.rootSectors = (g.rootEntries * 32 + 511) / 512;
  g.fat16 = fsType == kFsFat16;
  g.firstFat = startLba + g.reserved;
  g.rootLba = g.firstFat + uint64_t{g.fats} * g.fatSize;
  g.firstData = g.rootLba + g.rootSectors;
  const uint64_t end = startLba + g.totalSectors;
  g.clusterCount = (g.spc != 0 && end > g.firstData) ? (end - g.firstData) / g.spc : 0;
  return g;
}

FatGeometry FatGeometryOf(const PartInfo& part) {
  return FatGeometryOf(part.BootSector, part.StartLba, part.FsType);
}

namespace {

bool PowerOfTwoUpTo(uint32_t v, uint32_t max) {
  return v != 0 && v <= max && (v & (v - 1)) == 0;
}

}  // namespace

uint32_t FatBootSectorType(std::span<const uint8_t> boot) {
  if (IsFat32BootSector(boot)) return kFsFat32;
  if (IsFat16BootSector(boot)) return kFsFat16;
  if (boot.size() < 512 || boot[510] != 0x55 || boot[511] != 0xAA) return kFsNone;
  if (boot[0] != 0xEB && boot[2] != 0x90) return kFsNone;
  const uint32_t bps = Le16(boot, 11);
  if (bps < 512 || !PowerOfTwoUpTo(bps, 4096) || !PowerOfTwoUpTo(boot[13], 128)) return kFsNone;
  if (boot[16] != 1 && boot[16] != 2) return kFsNone;
  if (boot[21] != 0xF8) return kFsNone;
  return std::equal(boot.begin() + 54, boot.begin() + 59, "FAT16") ? kFsFat16 : kFsNone;
}

bool IsUsableFatBootSector(std::span<const uint8_t> boot) {
  const uint32_t type = FatBootSectorType(boot);
  if (type == kFsNone) return false;
  const FatGeometry g = FatGeometryOf(boot, 0, type);
  if (g.spc == 0 || g.fatSize == 0 || g.clusterCount == 0) return false;
  return type == kFsFat32 || g.clusterCount >= kMinFat16Clusters;
}

}  // namespace salvor
