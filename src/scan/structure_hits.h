// The disk structures the sector scan recognises (codes 221..232), what each hit carries
// with it, and the forms in which the file-system rebuilders read the stored hits.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "carving/catalogue.h"
#include "fs/fat/fat_relocate.h"
#include "fs/fat/fat_scan.h"
#include "fs/ntfs/indx.h"
#include "fs/ntfs/ntfs_types.h"
#include "carving/hit_entry.h"

namespace salvor {

// kStructMbr, kStructEbr, kStructNtfsBoot, kStructFileRecord, kStructFat16Boot,
// kStructFat32Boot and kStructExfatBoot come with the type-name table (catalogue.h).
inline constexpr uint8_t kStructIndx = 225;
inline constexpr uint8_t kStructFatTable = 228;
inline constexpr uint8_t kStructFatDir = 229;
inline constexpr uint8_t kStructExfatDir = 231;
// kStructGptHeader (232) is in hit_entry.h.

inline bool IsBootSectorCode(uint32_t code) {
  return code == kStructNtfsBoot || code == kStructFat16Boot || code == kStructFat32Boot ||
         code == kStructExfatBoot;
}

// Codes 221, 222, 223, 226, 227, 230: the sector as it was found.
struct SectorCopyNote final : HitAnnotation {
  std::array<uint8_t, 512> bytes{};
};
// Code 224: the FILE record's summary.
struct FileRecordNote final : HitAnnotation {
  std::shared_ptr<const LooseFileRecord> record;
};
// Code 225: the directory (parent number) the index record lists.
struct IndxRecordNote final : HitAnnotation {
  uint32_t parent = 0;
};
// Code 229: the summary of the directory sector.
struct FatDirNote final : HitAnnotation {
  FatDirSummary summary;
};

// The 512 bytes a boot-sector or table hit carries; null for other hits.
const std::array<uint8_t, 512>* SectorCopyOf(const HitEntry& hit);

// The hits of codes 224 and 225, in list order, as the NTFS rebuilding reads them.
std::vector<NtfsScanHit> NtfsHitsOf(const HitList& hits);
// The hits of codes 228 and 229, in list order, as the FAT rebuilding reads them.
std::vector<ScanHitCode> FatHitsOf(const HitList& hits);

}  // namespace salvor
