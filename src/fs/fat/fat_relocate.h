// The repair of deleted FAT32 entries whose first cluster lost its high 16 bits: the
// stored number only gives the cluster modulo 65,536, so the real one is searched among
// the free clusters with the same low half, by content and by neighbouring entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_scan.h"
#include "fs/fs_common.h"

namespace salvor {

// A finding of the sector scan as the FAT code uses it: its type code and status, its
// size (for found allocation tables, code 228, their byte length), and for directory
// sectors (code 229) the summary, absent when it could not be read.
struct ScanHitCode {
  uint64_t lba = 0;
  uint8_t type_code = 0;
  uint8_t status = 0;
  uint64_t size = 0;
  std::optional<FatDirSummary> summary;
};

// One byte per cluster: 0 unknown, else the code of what its first sector holds.
class ClusterKindMap {
 public:
  static constexpr uint64_t kMaxClusters = 0x4000000;
  ClusterKindMap() = default;
  ClusterKindMap(const FatGeometry& geometry, std::span<const ScanHitCode> hits);

  bool Contains(uint64_t c) const { return c < codes_.size(); }
  uint8_t Code(uint64_t c) const { return Contains(c) ? codes_[c] : 0; }
  void SetCode(uint64_t c, uint8_t code) {
    if (Contains(c)) codes_[c] = code;
  }
  // The parent cluster a directory-sector hit at cluster `c` names, when one does.
  std::optional<uint32_t> ParentOf(uint64_t c) const;

 private:
  std::vector<uint8_t> codes_;
  std::unordered_map<uint64_t, uint32_t> parents_;
};

// Repairs the candidates among the nodes [first, end): deleted directories, and deleted
// files when `includeFiles`. For fs_type 11 and 15 only.
void RelocateFat32Entries(PartInfo& part, DiskHandle& handle, ClusterKindMap& map, uint32_t first,
                          uint32_t end, bool includeFiles, const FsParseOptions& options = {});

// The signature classifier of a sector (the code of the file type that starts there, 234
// for none); installed by the carving layer. Without one, only directories are found by
// content.
using FatSectorClassifier = std::function<uint8_t(std::span<const uint8_t> sector)>;
void SetFatSectorClassifier(FatSectorClassifier classifier);
FatSectorClassifier CurrentClassifier();

// The scan's fill table: for an examined sector, 0 when all zero, else the number of
// 2-byte words up to the last nonzero one (255 for the last word); nullopt for a sector
// the table does not hold. Installed by the scan for its run.
using FatFillTable = std::function<std::optional<uint8_t>(uint64_t lba)>;
// Whether a file of `size` bytes at `lba` ends exactly where the fill table says the data
// ends, and whether no data follows its end in its last sector.
bool EndsExactlyAt(const FatFillTable& table, uint64_t lba, uint64_t size);
bool NoDataBeyondEnd(const FatFillTable& table, uint64_t lba, uint64_t size);

// Whether a sector found at a candidate cluster fits a node of type `nodeType`.
bool TypeFits(uint8_t sectorCode, uint8_t nodeType);

}  // namespace salvor
