// Walks of MBR, EBR and GPT partition tables, and the region records made of what they
// describe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"

namespace salvor {

// Gap threshold of the GPT walk for deep recovery.
inline constexpr uint64_t kDeepGptThreshold = 0x190000;
// How many EBRs one chain may have before the walk gives up on it.
inline constexpr uint32_t kMaxEbrChain = 4096;

// A file-system parser that builds a region record from the region's boot sector. The
// NTFS, FAT and exFAT parsers register one each; nullopt leaves the plain record.
using RegionBuilder =
    std::function<std::optional<PartInfo>(const PartInfo& disk, DiskHandle& handle, uint64_t start,
                                          uint64_t count, std::span<const uint8_t> boot_sector)>;
void RegisterRegionBuilder(FsType fs_type, RegionBuilder builder);  // empty removes

// What a region record is made of: a hole between table entries, or a table entry.
enum class RegionSource { kHole, kEntry };

// A record for `count` sectors at `start` of the disk: built by the file system's parser
// when the first sector is a recognised boot sector, else a copy of the disk record
// (Kind 3 when the sector ends in 55 AA, Kind 2 otherwise). Nothing below the region
// threshold, except a table entry whose file system is recognised: small partitions of
// cards and sticks are volumes like any other. A table entry whose first sector fails
// the tests is also looked for through its backup boot sectors.
std::optional<PartInfo> MakeRegionRecord(const PartInfo& disk, DiskHandle& handle, uint64_t start,
                                         uint64_t count, RegionSource source = RegionSource::kHole);

// One entry a table walk met, whether or not it became a record.
struct TableEntry {
  enum class Table { kMbr, kEbr, kGpt };
  enum class Role { kPartition, kExtended, kLink };
  Table source = Table::kMbr;
  Role entry_role = Role::kPartition;
  uint64_t table_lba = 0;  // sector that holds the entry
  uint32_t index = 0;      // position in its table, from 0
  uint64_t start = 0;      // absolute first sector
  uint64_t sectors = 0;
  uint8_t type = 0;                     // MBR type byte (0 for GPT)
  std::array<uint8_t, 16> type_guid{};  // GPT partition type (zeros for MBR)
  std::u16string name;                  // GPT partition name
  bool boot = false;                    // MBR boot flag 0x80
  // A record was made of the entry and it lies in a gap, so the device list keeps it.
  bool kept = false;
  PartKind kind = PartKind::None;  // kind of that record
  FsType fs_type = FsType::None;
};

// The records of `disk`'s partition table that lie in `gaps`, followed by what is left of
// the gaps (which are updated). Nothing when sector 0 holds no walkable table. `entries`,
// when given, receives every entry the walks met. `deep` (for deep recovery) keeps GPT
// entries from kDeepGptThreshold sectors on instead of the region threshold.
std::vector<PartInfo> PartitionTableScan(const PartInfo& disk, std::vector<PartInfo>& gaps,
                                         std::vector<TableEntry>* entries = nullptr,
                                         bool deep = false);

// Cuts each found record out of the first gap that contains it; pieces of 50 MiB or less
// are dropped. The gaps become Kind 2 copies of the disk record.
void SubtractFromGaps(const std::vector<PartInfo>& found, std::vector<PartInfo>& gaps,
                      const PartInfo& disk);

bool IsInsideAnyGap(const std::vector<PartInfo>& gaps, uint64_t start, uint64_t count);

}  // namespace salvor
