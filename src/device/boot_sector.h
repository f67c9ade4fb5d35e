// Recognising NTFS, FAT16, FAT32 and exFAT boot sectors and partition tables, and finding
// the boot sector (or its backup) of a region.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/units.h"
#include "device/part_info.h"
#include "device/sector_reader.h"

namespace salvor {

// Sector codes of the classifier for boot sectors.
enum BootSectorCodes : uint32_t {
  kCodeNtfsBoot = 223,
  kCodeFat16Boot = 226,
  kCodeFat32Boot = 227,
  kCodeExfatBoot = 230,
  kCodeNone = 234,
};

// Each test looks at the first 512 bytes and answers false for a shorter buffer.
bool IsNtfsBootSector(std::span<const uint8_t> sector);
bool IsFat16BootSector(std::span<const uint8_t> sector);
bool IsFat32BootSector(std::span<const uint8_t> sector);
bool IsExfatBootSector(std::span<const uint8_t> sector);
bool IsPartitionTable(std::span<const uint8_t> sector);
bool EndsWith55AA(std::span<const uint8_t> sector);

// NTFS: bytes per cluster (0 when byte 11 or 13 is not a valid size), and bytes per FILE
// record from byte 64 and the cluster size (0 when the byte names no size from 512 bytes
// to 64 KiB). The records this system reads are 1024 bytes long.
uint32_t NtfsClusterBytes(std::span<const uint8_t> sector);
uint32_t NtfsFileRecordBytes(std::span<const uint8_t> sector);
inline constexpr uint32_t kNtfsFileRecordBytes = 1024;

uint32_t BootSectorCode(std::span<const uint8_t> sector);

// The file system (FsType::Ntfs, FsType::Fat16, FsType::Fat32, FsType::Exfat) a boot-sector code
// stands for; FsType::None for any other code.
FsType FsTypeOfBootCode(uint32_t code);

// The file system of `record` from sector 0, the last sector (NTFS backup), sector 6
// (FAT32 backup) or sector 12 (exFAT backup), relative to the handle. On success
// BootSector receives the sector that matched; FsType::None when none did.
FsType IdentifyFileSystem(PartInfo& record, DiskHandle& handle);

// The boot sector of the region of `count` sectors at `start` of the handle: its first
// sector when that passes a test above, else a backup copy that does (NTFS at the volume's
// end, by the damaged sector's own length or the region's last sector; FAT32 at sector 6;
// exFAT's backup region at sector 12). `count` 0 leaves out the region's end.
struct RegionBootSector {
  FsType fs_type = FsType::None;
  uint64_t offset = 0;  // of the copy that passed, from the region's start (0: the primary)
  std::array<uint8_t, kSectorSize> sector{};
};
RegionBootSector FindRegionBootSector(DiskHandle& handle, uint64_t start, uint64_t count);

// BootSector <- the sector at start_lba (zeros at or above 2^48 or when unreadable).
void ReadBootSector(PartInfo& record, DiskHandle& handle);

// volume_serial <- the serial in BootSector for the record's fs_type; 0 for others.
void SetVolumeSerial(PartInfo& record);

}  // namespace salvor
