// Recognising NTFS, FAT16, FAT32 and exFAT boot sectors and partition tables, and finding
// the boot sector (or its backup) of a region.
#pragma once

#include <cstdint>
#include <span>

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

uint32_t BootSectorCode(std::span<const uint8_t> sector);

// The file system (kFsNtfs, kFsFat16, kFsFat32, kFsExfat) a boot-sector code stands for;
// kFsNone for any other code.
uint32_t FsTypeOfBootCode(uint32_t code);

// The file system of `record` from sector 0, the last sector (NTFS backup), sector 6
// (FAT32 backup) or sector 12 (exFAT backup), relative to the handle. On success
// BootSector receives the sector that matched; kFsNone when none did.
uint32_t IdentifyFileSystem(PartInfo& record, DiskHandle& handle);

// BootSector <- the sector at StartLba (zeros at or above 2^48 or when unreadable).
void ReadBootSector(PartInfo& record, DiskHandle& handle);

// VolumeSerial <- the serial in BootSector for the record's FsType; 0 for others.
void SetVolumeSerial(PartInfo& record);

}  // namespace salvor
