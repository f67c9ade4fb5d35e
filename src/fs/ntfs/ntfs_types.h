// Shared NTFS definitions: extents of decoded run lists, the summary of a loose FILE
// record and the cluster size of a boot sector. The bounded readers (Le16, Le32, Le64,
// LeUint) come with base/le_bytes.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "base/units.h"
#include "device/part_info.h"
#include "results/file_node.h"

namespace salvor {

inline constexpr size_t kMftRecordSize = 1024;
inline constexpr uint32_t kMftRecordSectors = 2;
inline constexpr uint32_t kMaxRecordNumber = 2'000'000;
// rel_lcn of a run without an offset field in its mapping pairs (a hole).
inline constexpr int64_t kSparseMarker = static_cast<int64_t>(kSparseLba);

// A node whose data is LZNT1-compressed: its extents hold compression units, not the
// file's bytes, so only the decompressing reader may copy it out.
inline constexpr uint16_t kNtfsCompressedFlag = 0x2000;
// A node whose name, data or both come from the transaction log or change journal rather
// than from its FILE record.
inline constexpr uint16_t kNtfsJournalFlag = 0x4000;

// NTFS attribute types this parser reads.
enum NtfsAttrType : uint32_t {
  kAttrStandardInfo = 0x10,
  kAttrList = 0x20,
  kAttrFileName = 0x30,
  kAttrVolumeName = 0x60,
  kAttrData = 0x80,
  kAttrIndexRoot = 0x90,
  kAttrIndexAllocation = 0xA0,
  kAttrEnd = 0xFFFFFFFF,
};

// One extent of a decoded run list.
struct Run {
  int64_t rel_lcn = 0;     // offset from the previous run's LCN; kSparseMarker for a hole
  uint64_t clusters = 0;   // only the low 32 bits are filled
  uint64_t start_lba = 0;  // absolute; kSparseLba or more for a sparse run
  uint64_t sectors = 0;

  // Decoded without an offset: a hole of the mapping pairs.
  bool IsHole() const { return rel_lcn == kSparseMarker; }
  bool operator==(const Run&) const = default;
};
using RunList = std::vector<Run>;

// A run with no sectors on the device: a hole, or placed at a sparse address (see
// kSparseLba); it reads as zeros.
inline bool IsSparseRun(const Run& run) {
  return run.IsHole() || IsSparseLba(run.start_lba);
}

// The summary of a FILE record found by the sector scan outside any known $MFT.
struct LooseFileRecord {
  uint32_t number = 0;
  uint32_t parent = 0;
  uint32_t created = 0;
  uint32_t modified = 0;
  std::u16string name;
  std::vector<uint8_t> mapping_pairs;
  uint64_t real_size = 0;
  uint64_t allocated_size = 0;
  uint8_t state = 0;  // bits 0-1 FILE flags & 3, bit 2 resident data, bit 3 has an index

  static constexpr uint8_t kResident = 0x04;
  static constexpr uint8_t kHasIndex = 0x08;
};

// Sectors per cluster from boot-sector byte 0x0D: 1 to 128 as stored, and from 0xE1 on
// the power of two that large-cluster volumes (up to 2 MiB clusters) write as a negative
// exponent. 0 when the byte is neither.
uint32_t NtfsSectorsPerCluster(std::span<const uint8_t> bootSector);
inline uint32_t NtfsSectorsPerCluster(const PartInfo& part) {
  return NtfsSectorsPerCluster(part.boot_sector);
}

// A boot sector this parser can read: "NTFS    " at 3, 55 AA, 512-byte sectors, a known
// cluster size and 1024-byte FILE records (byte 64 counted in clusters or as a power of
// two). It asks nothing of the volume's length or $MFT position, which the parse itself
// checks.
bool IsReadableNtfsBootSector(std::span<const uint8_t> bootSector);

}  // namespace salvor
