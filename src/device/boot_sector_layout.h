// Byte offsets of the boot-sector fields of the file systems the device layer recognises
// (NTFS, FAT16/32, exFAT). They live here, below the parsers, because the boot-sector tests
// of this layer read them too. The reader used with a field (Le16/Le32/Le64 or a byte)
// gives its width.
#pragma once

#include <cstddef>
#include <cstdint>

namespace salvor {

// What every boot sector shares: the jump, the name of its maker or file system and the
// closing signature, and the fields NTFS kept from the FAT BIOS parameter block.
namespace boot_sector {
inline constexpr size_t kJump = 0x00;
inline constexpr size_t kJumpNop = 0x02;  // 0x90 after a short jump
inline constexpr size_t kOemName = 0x03;
inline constexpr size_t kBytesPerSector = 0x0B;
inline constexpr size_t kSectorsPerCluster = 0x0D;
inline constexpr size_t kMedia = 0x15;
inline constexpr size_t kSignature = 0x1FE;  // 0x55 0xAA
}  // namespace boot_sector

// The BIOS parameter block that FAT16 and FAT32 share.
namespace fat_bpb {
inline constexpr size_t kBytesPerSector = 0x0B;
inline constexpr size_t kSectorsPerCluster = 0x0D;
inline constexpr size_t kReservedSectors = 0x0E;
inline constexpr size_t kNumFats = 0x10;
inline constexpr size_t kRootEntries = 0x11;
inline constexpr size_t kTotalSectors16 = 0x13;
inline constexpr size_t kMedia = 0x15;
inline constexpr size_t kFatSize16 = 0x16;
inline constexpr size_t kSectorsPerTrack = 0x18;
inline constexpr size_t kNumHeads = 0x1A;
inline constexpr size_t kHiddenSectors = 0x1C;
inline constexpr size_t kTotalSectors32 = 0x20;
}  // namespace fat_bpb

// The FAT12/16 extended boot record behind the BPB.
namespace fat16_ebpb {
inline constexpr size_t kDriveNumber = 0x24;
inline constexpr size_t kBootSignature = 0x26;
inline constexpr size_t kVolumeId = 0x27;
inline constexpr size_t kVolumeLabel = 0x2B;
inline constexpr size_t kFsType = 0x36;
}  // namespace fat16_ebpb

// The FAT32 extended BPB.
namespace fat32_ebpb {
inline constexpr size_t kFatSize32 = 0x24;
inline constexpr size_t kExtFlags = 0x28;
inline constexpr size_t kFsVersion = 0x2A;
inline constexpr size_t kRootCluster = 0x2C;
inline constexpr size_t kFsInfoSector = 0x30;
inline constexpr size_t kBackupBootSector = 0x32;
inline constexpr size_t kDriveNumber = 0x40;
inline constexpr size_t kBootSignature = 0x42;
inline constexpr size_t kVolumeId = 0x43;
inline constexpr size_t kVolumeLabel = 0x47;
inline constexpr size_t kFsType = 0x52;
}  // namespace fat32_ebpb

// The NTFS boot sector.
namespace ntfs_boot {
inline constexpr size_t kBytesPerSector = 0x0B;
inline constexpr size_t kSectorsPerCluster = 0x0D;
inline constexpr size_t kMedia = 0x15;
inline constexpr size_t kSectorsPerTrack = 0x18;
inline constexpr size_t kNumHeads = 0x1A;
inline constexpr size_t kTotalSectors = 0x28;
inline constexpr size_t kMftLcn = 0x30;
inline constexpr size_t kMftMirrLcn = 0x38;
inline constexpr size_t kClustersPerFileRecord = 0x40;
inline constexpr size_t kClustersPerIndexBuffer = 0x44;
inline constexpr size_t kVolumeSerial = 0x48;
}  // namespace ntfs_boot

// The exFAT boot sector.
namespace exfat_boot {
inline constexpr size_t kFileSystemName = 0x03;
inline constexpr size_t kPartitionOffset = 0x40;
inline constexpr size_t kVolumeLength = 0x48;
inline constexpr size_t kFatOffset = 0x50;
inline constexpr size_t kFatLength = 0x54;
inline constexpr size_t kClusterHeapOffset = 0x58;
inline constexpr size_t kClusterCount = 0x5C;
inline constexpr size_t kFirstClusterOfRootDirectory = 0x60;
inline constexpr size_t kVolumeSerialNumber = 0x64;
inline constexpr size_t kFileSystemRevision = 0x68;
inline constexpr size_t kVolumeFlags = 0x6A;
inline constexpr size_t kBytesPerSectorShift = 0x6C;
inline constexpr size_t kSectorsPerClusterShift = 0x6D;
inline constexpr size_t kNumberOfFats = 0x6E;
}  // namespace exfat_boot

}  // namespace salvor
