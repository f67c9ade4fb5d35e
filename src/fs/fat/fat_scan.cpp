// Scan support for FAT volumes: directory-sector summaries, the quick-scan window test
// and the length of found FAT32 tables.
#include "fs/fat/fat_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_layout.h"
#include "fs/fat/fat_table.h"

namespace salvor {

namespace {

// No mask is applied, so the high word's top four bits stay and can push the value past
// kFat32Mask.
uint32_t EntryCluster(std::span<const uint8_t> e) {
  return (uint32_t{Le16(e, fat_entry::kFirstClusterHigh)} << 16) |
         Le16(e, fat_entry::kFirstClusterLow);
}

// Clusters met in one sector, by their low byte.
class SeenClusters {
 public:
  // One slot per low byte: a cluster evicts any earlier one sharing that byte, so the sequence
  // 0x105, 0x205, 0x105 goes unnoticed. Slots start at 0, which no caller inserts since only
  // clusters of 2 or more are passed.
  SeenClusters() { slots_.fill(0); }
  // False when the cluster was met before.
  bool Insert(uint32_t c) {
    uint32_t& slot = slots_[c & 0xFF];
    if (slot == c) return false;
    slot = c;
    return true;
  }

 private:
  std::array<uint32_t, 256> slots_;
};

}  // namespace

std::optional<FatDirSummary> SummarizeFatDirSector(std::span<const uint8_t> sector) {
  if (sector.size() < 512) return std::nullopt;
  FatDirSummary s;
  SeenClusters seen;
  auto entry = [&](size_t i) { return sector.subspan(i * kFatEntrySize, kFatEntrySize); };
  size_t i = 0;
  bool dot_start = false;
  // Dot-entry sectors take their own and parent clusters from the first two entries; the same
  // cluster in both rejects the sector.
  if (std::memcmp(sector.data(), ".   ", 4) == 0 &&
      std::memcmp(sector.data() + 32, "..  ", 4) == 0) {
    s.own_cluster = EntryCluster(entry(0));
    s.parent_cluster = EntryCluster(entry(1));
    s.shape = FatDirSummary::kDotEntries;
    dot_start = true;
    for (uint32_t c : {s.own_cluster, s.parent_cluster}) {
      if (c >= 2 && c <= 0xFFFFFFEF && !seen.Insert(c)) return std::nullopt;
    }
    i = 2;
  }
  bool label_seen = false;
  // Entries are read up to the first one starting with 0. A second volume label, or a label after
  // dot entries, rejects the sector.
  for (; i < 16; ++i) {
    const auto e = entry(i);
    if (e[0] == 0) break;
    const uint8_t attr = e[fat_entry::kAttributes];
    if ((attr & 0x3F) == kAttrLongName) {
      ++s.long_entries;
      continue;
    }
    if (attr == 0x08 || attr == 0x28) {
      if (label_seen || dot_start) return std::nullopt;
      label_seen = true;
      if (i == 0) s.shape = FatDirSummary::kLabel;
      continue;
    }
    ++s.normal_entries;
    if (attr & kAttrDirectory) ++s.directories;
    s.time = FatPackedTime(Le16(e, fat_entry::kCreateDate), Le16(e, fat_entry::kCreateTime));
    const bool live = e[0] != kFatDeleted;
    // Only live directories and nonempty files are checked. Their cluster must lie in
    // 2..kFat32Mask, values above kFat32LastCluster are passed over, and a cluster met twice
    // rejects the sector.
    if (live && ((attr & kAttrDirectory) || Le32(e, fat_entry::kFileSize) != 0)) {
      const uint32_t c = EntryCluster(e);
      if (c < 2 || c > kFat32Mask) return std::nullopt;
      if (c > kFat32LastCluster) continue;
      s.highest_cluster = std::max(s.highest_cluster, c);
      if (!seen.Insert(c)) return std::nullopt;
    }
  }
  // A sector holding only long names, dot entries or a label is not taken as a directory.
  if (s.normal_entries == 0) return std::nullopt;
  return s;
}

bool FatWindowHasFreeCluster(const PartInfo& part, std::span<const uint8_t> fat, uint64_t first,
                             uint64_t last) {
  const uint64_t end = part.start_lba + part.sector_count;
  if (last < part.start_lba || first >= end) return false;
  const FatGeometry g = FatGeometryOf(part);
  if (first < g.first_data || last >= end || g.spc == 0) return true;
  // Inside the data area only FAT16 and FAT32 tables are consulted; other types count as having no
  // free cluster.
  if (part.fs_type != FsType::Fat16 && part.fs_type != FsType::Fat32) return false;
  const bool fat16 = part.fs_type == FsType::Fat16;
  // E.g. first_data 2048 and spc 8 map sectors 2048 to 2063 onto clusters 2 and 3. A zero or
  // unloaded entry among them counts as free.
  const uint64_t c0 = (first - g.first_data) / g.spc + 2;
  const uint64_t c1 = (last - g.first_data) / g.spc + 2;
  for (uint64_t c = c0; c <= c1; ++c) {
    // The table may have been loaded only in part: what lies beyond it is unknown and
    // must be read.
    if (!FatEntryLoaded(fat, fat16, c)) return true;
    if (FatEntry(fat, fat16, c) == 0) return true;
  }
  return false;
}

FatTableLength FatTableRunSize(std::span<const uint8_t> data) {
  constexpr size_t kProbe = 8192;
  FatTableLength result;
  if (data.size() < 512) return result;
  if (!IsFat32FatSector(data.subspan(0, 512))) {
    result.status = FatTableLength::kRejected;
    return result;
  }
  // The result stays kDeferred (undecided) with fewer than 8192 bytes, or when the data ends
  // before a second copy is settled.
  if (data.size() < kProbe) return result;
  std::unordered_set<uint32_t> met;
  const size_t entries = data.size() / 4;
  for (size_t i = 2; i < entries; ++i) {
    const size_t off = i * 4;
    // At each sector boundary past the probe, a sector that looks like a table start may be the
    // second copy. If its first 8192 bytes equal the table's, the table is sized at that offset;
    // otherwise it is read on as entries.
    if (i % 128 == 0 && off >= kProbe && IsFat32FatSector(data.subspan(off, 512))) {
      if (data.size() - off < kProbe) return result;
      if (std::memcmp(data.data() + off, data.data(), kProbe) == 0) {
        result.status = FatTableLength::kSized;
        result.bytes = off;
        return result;
      }
      continue;
    }
    const uint32_t v = Le32(data, off);
    if (v == 0) continue;
    if (v == 1 || v > kFat32Mask) {
      result.status = FatTableLength::kRejected;
      return result;
    }
    // End markers and links to the next cluster are skipped. Any other target met twice rejects,
    // as two clusters cannot share one successor.
    if (v >= 0x0FFFFFF0 || v == i + 1) continue;
    if (!met.insert(v).second) {
      result.status = FatTableLength::kRejected;
      return result;
    }
  }
  return result;
}

}  // namespace salvor
