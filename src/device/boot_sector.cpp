/*
 * Classifies a 512-byte sector as an NTFS, FAT16, FAT32 or exFAT boot sector, or as an MBR
 * partition table. Each test checks the fixed signature bytes and that the layout fields hold
 * legal values; for NTFS it also checks that the volume length and the $MFT locations agree.
 * BootSectorCode tries the tests in a fixed order, NTFS first, and FsTypeOfBootCode maps the code
 * to an FsType. IdentifyFileSystem and FindRegionBootSector read a volume's first sector and, when
 * that does not pass, the usual backup places.
 */
#include "device/boot_sector.h"

#include <cstring>

#include "base/le_bytes.h"
#include "base/units.h"
#include "device/boot_sector_layout.h"
#include "device/partition_layout.h"

namespace salvor {

namespace {

// Compares only strlen(text) bytes, so "NTFS" also matches a padded name; each caller has already
// made sure the buffer holds a whole sector.
bool Text(std::span<const uint8_t> s, size_t at, const char* text) {
  return std::memcmp(s.data() + at, text, std::strlen(text)) == 0;
}

bool Whole(std::span<const uint8_t> s) {
  return s.size() >= kSectorSize;
}
// Either an EB jump opcode or a 90 NOP byte is enough, so a sector that keeps only one of the two
// still passes.
bool JumpEbOr90(std::span<const uint8_t> s) {
  return s[boot_sector::kJump] == 0xEB || s[boot_sector::kJumpNop] == 0x90;
}
// Only these four sizes pass; 0 or any other value fails.
bool BytesPerSectorOk(std::span<const uint8_t> s) {
  const uint16_t v = Le16(s, boot_sector::kBytesPerSector);
  return v == 512 || v == 1024 || v == 2048 || v == 4096;
}
bool SectorsPerClusterOk(std::span<const uint8_t> s) {
  // v & (v - 1) clears the lowest set bit, so it is zero only for a power of two: 8 & 7 is 0, but
  // 12 & 11 is 8.
  const uint8_t v = s[boot_sector::kSectorsPerCluster];
  return v != 0 && (v & (v - 1)) == 0;  // 1, 2, 4 ... 128
}
// Clusters above 64 KiB (128 KiB to 2 MiB) are written as a negative power of two:
// 0xF8 is 2^8 sectors, 0xF4 is 2^12.
bool NtfsSectorsPerClusterOk(std::span<const uint8_t> s) {
  return SectorsPerClusterOk(s) ||
         (s[ntfs_boot::kSectorsPerCluster] >= 0xF4 && s[ntfs_boot::kSectorsPerCluster] <= 0xF8);
}
bool FatCountOk(std::span<const uint8_t> s) {
  return s[fat_bpb::kNumFats] == 1 || s[fat_bpb::kNumFats] == 2;
}

}  // namespace

bool EndsWith55AA(std::span<const uint8_t> s) {
  // Bytes 510 and 511 must be 55 and AA. A buffer shorter than a sector fails before either byte
  // is read, and the tests below rely on that length check.
  return Whole(s) && s[boot_sector::kSignature] == 0x55 && s[boot_sector::kSignature + 1] == 0xAA;
}

uint32_t NtfsClusterBytes(std::span<const uint8_t> s) {
  if (!Whole(s) || !BytesPerSectorOk(s) || !NtfsSectorsPerClusterOk(s)) return 0;
  const uint8_t code = s[ntfs_boot::kSectorsPerCluster];
  // Codes up to 0x80 are counts; above that, 256 - code is a shift. 0xF8 gives 1 << 8 = 256
  // sectors, which with 512-byte sectors makes a 128 KiB cluster.
  const uint32_t spc = code <= 0x80 ? code : (1u << (256u - code));
  return spc * Le16(s, ntfs_boot::kBytesPerSector);
}

uint32_t NtfsFileRecordBytes(std::span<const uint8_t> s) {
  const uint32_t cluster = NtfsClusterBytes(s);
  if (cluster == 0) return 0;
  const uint8_t v = s[ntfs_boot::kClustersPerFileRecord];
  // Below 0x80 a count of clusters; from 0x80 on a negative power of two (0xF6 is 2^10).
  if (v < 0x80) return uint64_t{v} * cluster <= 0x10000 ? v * cluster : 0;
  const uint32_t shift = 256u - v;
  // 0xF6 gives shift 10 and 1024 bytes; a shift outside 9..16 (512 bytes to 64 KiB) answers 0.
  return shift >= 9 && shift <= 16 ? (1u << shift) : 0;
}

// Drive geometry (sectors per track at 24, heads at 26) decides nothing: mkntfs writes 0
// and 0 on images and on disks it cannot ask, and such volumes are as sound as others.
// What proves the sector instead is that its counts agree with one another: a volume
// length, and the $MFT and its mirror inside it.
bool IsNtfsBootSector(std::span<const uint8_t> s) {
  if (!EndsWith55AA(s) || !JumpEbOr90(s) || !Text(s, boot_sector::kOemName, "NTFS") ||
      s[ntfs_boot::kMedia] != 0xF8)
    return false;
  const uint32_t cluster = NtfsClusterBytes(s);
  // Only volumes whose FILE records are 1024 bytes pass.
  if (cluster == 0 || NtfsFileRecordBytes(s) != kNtfsFileRecordBytes) return false;
  const uint64_t total = Le64(s, ntfs_boot::kTotalSectors);
  if (total == 0) return false;
  // cluster divided by bytes per sector gives the sectors per cluster. For example, 2,000,000
  // sectors with 8-sector clusters give 250,000 clusters, and both $MFT cluster numbers must lie
  // below that.
  const uint64_t clusters = total / (cluster / Le16(s, ntfs_boot::kBytesPerSector));
  return Le64(s, ntfs_boot::kMftLcn) < clusters && Le64(s, ntfs_boot::kMftMirrLcn) < clusters;
}

// No geometry condition here: mkfs.fat and many cameras write FAT16 volumes with neither 63
// sectors per track nor 255 heads (32 and 4 on a small card), and "FAT16" at 54 with the
// other fields is signature enough, as for FAT32.
bool IsFat16BootSector(std::span<const uint8_t> s) {
  return EndsWith55AA(s) && JumpEbOr90(s) && BytesPerSectorOk(s) && SectorsPerClusterOk(s) &&
         FatCountOk(s) && s[fat_bpb::kMedia] == 0xF8 && Text(s, fat16_ebpb::kFsType, "FAT16");
}

bool IsFat32BootSector(std::span<const uint8_t> s) {
  // Unlike FAT16, FAT32 also takes an E9 jump and F0 media, and it tests the jump byte alone.
  return EndsWith55AA(s) && Text(s, fat32_ebpb::kFsType, "FAT32") &&
         (s[boot_sector::kJump] == 0xEB || s[boot_sector::kJump] == 0xE9) && BytesPerSectorOk(s) &&
         SectorsPerClusterOk(s) && FatCountOk(s) &&
         (s[fat_bpb::kMedia] == 0xF8 || s[fat_bpb::kMedia] == 0xF0);
}

bool IsExfatBootSector(std::span<const uint8_t> s) {
  // exFAT requires 512-byte sectors (shift 9) and clusters of at most 2^16 sectors.
  return EndsWith55AA(s) && JumpEbOr90(s) && Text(s, exfat_boot::kFileSystemName, "EXFAT") &&
         s[exfat_boot::kBytesPerSectorShift] == 9 && s[exfat_boot::kSectorsPerClusterShift] <= 16;
}

bool IsPartitionTable(std::span<const uint8_t> s) {
  if (!EndsWith55AA(s)) return false;
  for (size_t i = 0; i < mbr::kEntryCount; ++i) {
    const size_t e = mbr::kEntryTable + mbr::kEntrySize * i;
    const uint8_t type = s[e + mbr_entry::kType];
    const uint8_t flag = s[e + mbr_entry::kBootIndicator];
    // An entry counts when it has a type, a nonzero start and at least kRegionThreshold sectors,
    // its type is below 0x1D or is EE (GPT protective), and its boot flag is 0 or active. One such
    // entry is enough.
    if (type != 0 && Le32(s, e + mbr_entry::kStartLba) != 0 &&
        Le32(s, e + mbr_entry::kSectorCount) > kRegionThreshold - 1 &&
        (type < 0x1D || type == 0xEE) && (flag == 0 || flag == mbr_entry::kActive))
      return true;
  }
  return false;
}

// The first test that passes decides the code.
uint32_t BootSectorCode(std::span<const uint8_t> s) {
  if (IsNtfsBootSector(s)) return kCodeNtfsBoot;
  if (IsFat16BootSector(s)) return kCodeFat16Boot;
  if (IsFat32BootSector(s)) return kCodeFat32Boot;
  if (IsExfatBootSector(s)) return kCodeExfatBoot;
  return kCodeNone;
}

FsType FsTypeOfBootCode(uint32_t code) {
  switch (code) {
    case kCodeNtfsBoot:
      return FsType::Ntfs;
    case kCodeFat16Boot:
      return FsType::Fat16;
    case kCodeFat32Boot:
      return FsType::Fat32;
    case kCodeExfatBoot:
      return FsType::Exfat;
    default:
      return FsType::None;
  }
}

FsType IdentifyFileSystem(PartInfo& record, DiskHandle& handle) {
  std::array<uint8_t, kSectorSize> sector{};
  FsType found = FsType::None;
  // The record's other places are tried only while nothing matched, so on success sector holds the
  // sector that matched.
  if (handle.last_lba != 0 && ReadSectors(handle, 0, 1, sector.data())) {
    if (IsNtfsBootSector(sector))
      found = FsType::Ntfs;
    else if (IsFat16BootSector(sector))
      found = FsType::Fat16;
    else if (IsFat32BootSector(sector))
      found = FsType::Fat32;
    else if (IsExfatBootSector(sector))
      found = FsType::Exfat;
  }
  // An unreadable last sector reads as zeros, which fail the NTFS test.
  if (found == FsType::None && record.sector_count != 0 &&
      ReadSectorsOrZero(handle, record.sector_count - 1, 1, sector.data()) &&
      IsNtfsBootSector(sector))
    found = FsType::Ntfs;
  // Sector 6 is tested for FAT16 as well as FAT32.
  if (found == FsType::None && handle.last_lba > 6 && ReadSectors(handle, 6, 1, sector.data())) {
    if (IsFat16BootSector(sector))
      found = FsType::Fat16;
    else if (IsFat32BootSector(sector))
      found = FsType::Fat32;
  }
  if (found == FsType::None && handle.last_lba > 12 && ReadSectors(handle, 12, 1, sector.data()) &&
      IsExfatBootSector(sector))
    found = FsType::Exfat;
  // Only a match is stored; on None, record.boot_sector keeps its old contents.
  if (found != FsType::None) record.boot_sector = sector;
  return found;
}

RegionBootSector FindRegionBootSector(DiskHandle& handle, uint64_t start, uint64_t count) {
  RegionBootSector found;
  std::array<uint8_t, kSectorSize> primary{};
  // A start that the sparse test accepts returns the empty result without reading anything.
  if (IsSparseLba(start)) return found;
  ReadSectorsOrZero(handle, start, 1, primary.data());  // a failed read leaves zeros
  if (const FsType fs = FsTypeOfBootCode(BootSectorCode(primary)); fs != FsType::None) {
    found.fs_type = fs;
    found.sector = primary;
    return found;
  }
  std::array<uint8_t, kSectorSize> copy{};
  // Offset 0 is the primary, which was already tried. An offset that would put start + offset at
  // or past kUnboundedSectors is refused before the addition. The copy's type comes from
  // BootSectorCode, not from the test.
  auto try_at = [&](uint64_t offset, auto&& test) {
    if (offset == 0 || offset >= kUnboundedSectors - start) return false;
    if (!ReadSectorsOrZero(handle, start + offset, 1, copy.data()) || !test(copy, offset))
      return false;
    found.fs_type = FsTypeOfBootCode(BootSectorCode(copy));
    found.offset = offset;
    found.sector = copy;
    return found.fs_type != FsType::None;
  };
  // An NTFS backup lies right behind the volume: its own length must say so.
  auto ntfs_backup = [](std::span<const uint8_t> s, uint64_t offset) {
    return IsNtfsBootSector(s) && Le64(s, ntfs_boot::kTotalSectors) == offset;
  };
  // A primary still named NTFS gives its own total sector count as the backup's offset: a total of
  // 1,000,000 puts the backup at start + 1,000,000, and that copy must give the same total.
  if (Text(primary, boot_sector::kOemName, "NTFS") &&
      try_at(Le64(primary, ntfs_boot::kTotalSectors), ntfs_backup))
    return found;
  // Next the region's last sector is tried, with the same rule that the copy's total equals its
  // offset.
  if (count != 0 && try_at(count - 1, ntfs_backup)) return found;
  // The FAT32 copy at sector 6 lies inside the reserved sectors it names.
  if (try_at(6, [](std::span<const uint8_t> s, uint64_t) {
        // More than 6 reserved sectors puts sector 6 inside the reserved area.
        return IsFat32BootSector(s) && Le16(s, fat_bpb::kReservedSectors) > 6;
      }))
    return found;
  if (try_at(12, [](std::span<const uint8_t> s, uint64_t) { return IsExfatBootSector(s); }))
    return found;
  // Returns a fresh empty result, because a failed try may already have written into found.
  return RegionBootSector{};
}

void ReadBootSector(PartInfo& record, DiskHandle& handle) {
  // The read's result is not checked, so a failed read leaves whatever ReadSectorsOrZero wrote.
  ReadSectorsOrZero(handle, record.start_lba, 1, record.boot_sector.data());
}

void SetVolumeSerial(PartInfo& record) {
  std::span<const uint8_t> s(record.boot_sector);
  // Each file system keeps its serial at its own offset, and each case reads 32 bits with Le32.
  switch (record.fs_type) {
    case FsType::Exfat:
      record.volume_serial = Le32(s, exfat_boot::kVolumeSerialNumber);
      break;
    case FsType::Fat16:
      record.volume_serial = Le32(s, fat16_ebpb::kVolumeId);
      break;
    case FsType::Fat32:
      record.volume_serial = Le32(s, fat32_ebpb::kVolumeId);
      break;
    case FsType::Ntfs:
      record.volume_serial = Le32(s, ntfs_boot::kVolumeSerial);
      break;
    default:
      record.volume_serial = 0;
      break;
  }
}

}  // namespace salvor
