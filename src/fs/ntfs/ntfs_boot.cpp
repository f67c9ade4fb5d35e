// Cluster size and readability of an NTFS boot sector.
#include "fs/ntfs/ntfs_types.h"

#include <cstring>

#include "device/boot_sector.h"
#include "device/boot_sector_layout.h"

namespace salvor {

uint32_t NtfsSectorsPerCluster(std::span<const uint8_t> boot) {
  if (boot.size() < 512) return 0;
  const uint8_t v = boot[ntfs_boot::kSectorsPerCluster];
  if (v == 0) return 0;
  if (v <= 0x80) return (v & (v - 1)) == 0 ? v : 0;
  // A negative exponent: 0xF4 (-12) is 2^12 sectors, a 2 MiB cluster.
  const uint32_t shift = 256u - v;
  return shift <= 12 ? (1u << shift) : 0;
}

bool IsReadableNtfsBootSector(std::span<const uint8_t> boot) {
  if (boot.size() < 512) return false;
  if (boot[boot_sector::kSignature] != 0x55 || boot[boot_sector::kSignature + 1] != 0xAA)
    return false;
  if (std::memcmp(boot.data() + boot_sector::kOemName, "NTFS    ", 8) != 0) return false;
  if (Le16(boot, ntfs_boot::kBytesPerSector) != 512) return false;
  if (NtfsSectorsPerCluster(boot) == 0) return false;
  // Byte 64 names the record size in clusters (1 with 1 KiB clusters, 2 with 512-byte
  // ones) or as a power of two (0xF6); the reader takes 1024-byte records only.
  return NtfsFileRecordBytes(boot) == kNtfsFileRecordBytes;
}

}  // namespace salvor
