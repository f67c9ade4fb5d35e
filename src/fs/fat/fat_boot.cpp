// Boot-sector geometry of FAT16 and FAT32 volumes.
#include "fs/fat/fat_boot.h"

#include <algorithm>

#include "device/boot_sector.h"
#include "fs/fat/fat_layout.h"

namespace salvor {

uint32_t FatTotalSectors(std::span<const uint8_t> boot) {
  // The 16-bit count is used when it is nonzero. Otherwise the 32-bit one is used.
  const uint32_t small = Le16(boot, fat_bpb::kTotalSectors16);
  return small != 0 ? small : Le32(boot, fat_bpb::kTotalSectors32);
}

FatGeometry FatGeometryOf(std::span<const uint8_t> boot, uint64_t startLba, FsType fsType) {
  FatGeometry g;
  // A span too short for the byte gives spc 0, and fats is handled the same way.
  g.spc = boot.size() > fat_bpb::kSectorsPerCluster ? boot[fat_bpb::kSectorsPerCluster] : 0;
  g.reserved = Le16(boot, fat_bpb::kReservedSectors);
  g.fats = boot.size() > fat_bpb::kNumFats ? boot[fat_bpb::kNumFats] : 0;
  g.root_entries = Le16(boot, fat_bpb::kRootEntries);
  g.fat_size16 = Le16(boot, fat_bpb::kFatSize16);
  g.fat_size32 = Le32(boot, fat32_ebpb::kFatSize32);
  g.fat_size = g.fat_size16 != 0 ? g.fat_size16 : g.fat_size32;
  g.total_sectors = FatTotalSectors(boot);
  g.root_cluster = Le32(boot, fat32_ebpb::kRootCluster);
  // Root entries are 32 bytes each, rounded up to sectors: 512 entries give 32 sectors, and
  // FAT32's 0 gives 0.
  g.root_sectors = (g.root_entries * 32 + 511) / 512;
  g.fat16 = fsType == FsType::Fat16;
  g.first_fat = startLba + g.reserved;
  // Layout: reserved sectors, then fats copies of the table, then the FAT16 root directory, then
  // the data clusters.
  g.root_lba = g.first_fat + uint64_t{g.fats} * g.fat_size;
  g.first_data = g.root_lba + g.root_sectors;
  const uint64_t end = startLba + g.total_sectors;
  // The count is 0 when spc is 0 or the data would start at or past the volume end.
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

// Used when neither recognizer accepts the sector. It applies a looser FAT16 check.
FsType FatBootSectorType(std::span<const uint8_t> boot) {
  if (IsFat32BootSector(boot)) return FsType::Fat32;
  if (IsFat16BootSector(boot)) return FsType::Fat16;
  if (boot.size() < 512 || boot[boot_sector::kSignature] != 0x55 ||
      boot[boot_sector::kSignature + 1] != 0xAA)
    return FsType::None;
  if (boot[boot_sector::kJump] != 0xEB && boot[boot_sector::kJumpNop] != 0x90) return FsType::None;
  const uint32_t bps = Le16(boot, fat_bpb::kBytesPerSector);
  if (bps < 512 || !PowerOfTwoUpTo(bps, 4096) ||
      !PowerOfTwoUpTo(boot[fat_bpb::kSectorsPerCluster], 128))
    return FsType::None;
  if (boot[fat_bpb::kNumFats] != 1 && boot[fat_bpb::kNumFats] != 2) return FsType::None;
  // Only media byte 0xF8 is accepted.
  if (boot[fat_bpb::kMedia] != 0xF8) return FsType::None;
  // The five bytes at the FS type field must read "FAT16".
  return std::equal(boot.begin() + fat16_ebpb::kFsType, boot.begin() + fat16_ebpb::kFsType + 5,
                    "FAT16")
             ? FsType::Fat16
             : FsType::None;
}

bool IsUsableFatBootSector(std::span<const uint8_t> boot) {
  const FsType type = FatBootSectorType(boot);
  if (type == FsType::None) return false;
  // Start 0 suffices, since only the counts are checked.
  const FatGeometry g = FatGeometryOf(boot, 0, type);
  if (g.spc == 0 || g.fat_size == 0 || g.cluster_count == 0) return false;
  // A FAT16 volume also needs at least kMinFat16Clusters clusters.
  return type == FsType::Fat32 || g.cluster_count >= kMinFat16Clusters;
}

}  // namespace salvor
