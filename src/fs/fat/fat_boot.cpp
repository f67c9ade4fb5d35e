// Boot-sector geometry of FAT16 and FAT32 volumes.
#include "fs/fat/fat_boot.h"

#include <algorithm>

#include "device/boot_sector.h"

namespace salvor {

uint32_t FatTotalSectors(std::span<const uint8_t> boot) {
  const uint32_t small = Le16(boot, 0x13);
  return small != 0 ? small : Le32(boot, 0x20);
}

FatGeometry FatGeometryOf(std::span<const uint8_t> boot, uint64_t startLba, FsType fsType) {
  FatGeometry g;
  g.spc = boot.size() > 0x0D ? boot[0x0D] : 0;
  g.reserved = Le16(boot, 0x0E);
  g.fats = boot.size() > 0x10 ? boot[0x10] : 0;
  g.root_entries = Le16(boot, 0x11);
  g.fat_size16 = Le16(boot, 0x16);
  g.fat_size32 = Le32(boot, 0x24);
  g.fat_size = g.fat_size16 != 0 ? g.fat_size16 : g.fat_size32;
  g.total_sectors = FatTotalSectors(boot);
  g.root_cluster = Le32(boot, 0x2C);
  g.root_sectors = (g.root_entries * 32 + 511) / 512;
  g.fat16 = fsType == FsType::Fat16;
  g.first_fat = startLba + g.reserved;
  g.root_lba = g.first_fat + uint64_t{g.fats} * g.fat_size;
  g.first_data = g.root_lba + g.root_sectors;
  const uint64_t end = startLba + g.total_sectors;
  g.cluster_count = (g.spc != 0 && end > g.first_data) ? (end - g.first_data) / g.spc : 0;
  return g;
}

FatGeometry FatGeometryOf(const PartInfo& part) {
  return FatGeometryOf(part.boot_sector, part.start_lba, part.fs_type);
}

namespace {

bool PowerOfTwoUpTo(uint32_t v, uint32_t max) {
  return v != 0 && v <= max && (v & (v - 1)) == 0;
}

}  // namespace

FsType FatBootSectorType(std::span<const uint8_t> boot) {
  if (IsFat32BootSector(boot)) return FsType::Fat32;
  if (IsFat16BootSector(boot)) return FsType::Fat16;
  if (boot.size() < 512 || boot[510] != 0x55 || boot[511] != 0xAA) return FsType::None;
  if (boot[0] != 0xEB && boot[2] != 0x90) return FsType::None;
  const uint32_t bps = Le16(boot, 11);
  if (bps < 512 || !PowerOfTwoUpTo(bps, 4096) || !PowerOfTwoUpTo(boot[13], 128))
    return FsType::None;
  if (boot[16] != 1 && boot[16] != 2) return FsType::None;
  if (boot[21] != 0xF8) return FsType::None;
  return std::equal(boot.begin() + 54, boot.begin() + 59, "FAT16") ? FsType::Fat16 : FsType::None;
}

bool IsUsableFatBootSector(std::span<const uint8_t> boot) {
  const FsType type = FatBootSectorType(boot);
  if (type == FsType::None) return false;
  const FatGeometry g = FatGeometryOf(boot, 0, type);
  if (g.spc == 0 || g.fat_size == 0 || g.cluster_count == 0) return false;
  return type == FsType::Fat32 || g.cluster_count >= kMinFat16Clusters;
}

}  // namespace salvor
