// Allocation-table loading, entry reads and the table tests.
#include "fs/fat/fat_table.h"
#include "device/boot_sector_layout.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace salvor {

namespace {

// Scan loads of tables larger than this many bytes are cut to kMaxFatLoadSectors.
constexpr uint64_t kMaxScanFatBytes = 0x8000000;

// Reads `count` sectors at `lba` into `out`; zeros at or above 2^48.
bool ReadTable(DiskHandle& handle, uint64_t lba, uint32_t count, uint8_t* out) {
  return ReadSectorsOrZero(handle, lba, count, out);
}

}  // namespace

// An entry beyond the table reads 0, as a free one would; FatEntryLoaded tells the two apart.
// FAT32 values come back unmasked.
uint32_t FatEntry(std::span<const uint8_t> table, bool fat16, uint64_t c) {
  const uint64_t width = fat16 ? 2 : 4;
  if (c >= table.size() / width) return 0;
  return static_cast<uint32_t>(LeUint(table, static_cast<size_t>(c * width), width));
}

bool FatEntryLoaded(std::span<const uint8_t> table, bool fat16, uint64_t c) {
  const uint64_t width = fat16 ? 2 : 4;
  return c < table.size() / width;
}

bool IsFat32FatSector(std::span<const uint8_t> s) {
  if (s.size() < 512) return false;
  // Entry 0 must be the 0xF8 media value and entry 1 all ones, both within the 28-bit mask.
  if ((Le32(s, 0) & kFat32Mask) != 0x0FFFFFF8) return false;
  if ((Le32(s, 4) & kFat32Mask) != kFat32Mask) return false;
  std::array<uint32_t, 128> seen{};
  size_t seen_count = 0;
  // Among entries 2 to 127, free, reserved and end values pass, while 1 or a value above the mask
  // fails. A link target seen twice also fails.
  for (size_t i = 2; i < 128; ++i) {
    const uint32_t v = Le32(s, i * 4);
    if (v == 0) continue;
    if (v == 1 || v > kFat32Mask) return false;
    if (v >= 0x0FFFFFF0) continue;
    if (std::find(seen.begin(), seen.begin() + seen_count, v) != seen.begin() + seen_count)
      return false;
    seen[seen_count++] = v;
  }
  return true;
}

bool LoadFatTable(PartInfo& part, DiskHandle& handle, const FsParseOptions& options) {
  const FatGeometry g = FatGeometryOf(part);
  part.fat_table.clear();
  uint64_t sectors = g.fat_size;
  // Tables over the cap are cut to the smallest of their size, sector_count / spc / 8 sectors, and
  // the cap.
  if (sectors > kMaxFatLoadSectors) {
    const uint64_t by_size = g.spc != 0 ? part.sector_count / g.spc / 8 : 0;
    sectors = std::min<uint64_t>({sectors, by_size, kMaxFatLoadSectors});
  }
  if (sectors == 0) return !options.StopRequested();
  const uint32_t count = static_cast<uint32_t>(sectors);
  part.fat_table.assign(size_t{count} * 512, 0);
  uint8_t* buffer = part.fat_table.data();
  const bool fat32 = !g.fat16;
  const uint64_t second = g.first_fat + g.fat_size;

  bool read = ReadTable(handle, g.first_fat, count, buffer);
  bool passed = read && (!fat32 || IsFat32FatSector(part.fat_table));
  // If the first copy cannot be read, or a FAT32 copy fails the sector test, the second copy is
  // used when it passes or when it alone could be read.
  if (!passed && g.fats == 2) {
    std::vector<uint8_t> copy(part.fat_table.size());
    const bool read2 = ReadTable(handle, second, count, copy.data());
    const bool passed2 = read2 && (!fat32 || IsFat32FatSector(copy));
    if (passed2 || (read2 && !read)) {
      part.fat_table.swap(copy);
      buffer = part.fat_table.data();
      read = true;
      passed = passed2;
    }
  }
  // If neither copy was read in one piece, each sector comes from the first copy, else the second,
  // else stays zero.
  if (!read) {
    for (uint32_t i = 0; i < count; ++i) {
      if (options.StopRequested()) return false;
      uint8_t* out = buffer + size_t{i} * 512;
      if (!ReadTable(handle, g.first_fat + i, 1, out) &&
          !(g.fats == 2 && ReadTable(handle, second + i, 1, out)))
        std::fill_n(out, 512, 0);
    }
  }
  // Table sectors are marked visited only for FAT16, or for a FAT32 table that passed the test.
  if (!fat32 || passed) {
    options.context->fat_visited.Insert(g.first_fat);
    if (g.fats == 2) options.context->fat_visited.Insert(second);
  }
  return !options.StopRequested();
}

namespace {

// The first sector of a table copy passes the boot-sector check of its type. A FAT32 copy
// must begin with its media entry: the entry test alone also passes a stretch of zeros,
// which is what a backup boot sector taken for a volume start finds six sectors into its
// supposed table.
bool FatStartLooksReal(std::span<const uint8_t> s, bool fat32) {
  // FAT32 needs a media byte of 0xF0 or more, then 0xFF 0xFF, then a low nibble of F. More than 96
  // of entries 2 to 127 must be end markers, free, or links to the next cluster.
  if (fat32) {
    if (s[0] < 0xF0 || s[1] != 0xFF || s[2] != 0xFF || (s[3] & 0x0F) != 0x0F) return false;
    uint32_t good = 0;
    for (uint32_t i = 2; i < 128; ++i) {
      const uint32_t v = Le32(s, i * 4);
      if (v == kFat32Mask || v == 0 || v == i + 1) ++good;
    }
    return good > 96;
  }
  // FAT16 needs entry 0 to be 0xFFF8 and more than 192 of entries 2 to 255 to be free or link to
  // the next cluster.
  if (Le16(s, 0) != 0xFFF8) return false;
  uint32_t good = 0;
  for (uint32_t i = 2; i < 256; ++i) {
    const uint32_t v = Le16(s, i * 2);
    if (v == 0 || v == i + 1) ++good;
  }
  return good > 192;
}

}  // namespace

// An exFAT name rejects, and a zero 16-bit FAT size means FAT32. The first sector of the first
// table copy decides, then that of the second copy when there are two.
bool IsGenuineFatBootSector(DiskHandle& handle, std::span<const uint8_t> boot, uint64_t lba) {
  if (boot.size() < 512) return false;
  if (std::equal(boot.begin() + exfat_boot::kFileSystemName,
                 boot.begin() + exfat_boot::kFileSystemName + 5, "EXFAT"))
    return false;
  const bool fat32 = Le16(boot, fat_bpb::kFatSize16) == 0;
  const FatGeometry g = FatGeometryOf(boot, lba, fat32 ? FsType::Fat32 : FsType::Fat16);
  std::array<uint8_t, 512> sector{};
  if (ReadSectorsOrZero(handle, g.first_fat, 1, sector.data()) && FatStartLooksReal(sector, fat32))
    return true;
  if (g.fats != 2) return false;
  return ReadSectorsOrZero(handle, g.first_fat + g.fat_size, 1, sector.data()) &&
         FatStartLooksReal(sector, fat32);
}

std::vector<uint8_t> LoadFatForScan(DiskHandle& handle, const PartInfo& part) {
  const FatGeometry g = FatGeometryOf(part);
  uint64_t bytes = uint64_t{g.fat_size} * 512;
  uint64_t sectors = g.fat_size;
  if (bytes > kMaxScanFatBytes) sectors = kMaxFatLoadSectors;
  std::vector<uint8_t> table(sectors * 512);
  // Zero sectors or a failed read give an empty table.
  if (sectors == 0 ||
      !ReadSectorsOrZero(handle, g.first_fat, static_cast<uint32_t>(sectors), table.data()))
    return {};
  return table;
}

bool GetFatFreeSectors(DiskHandle& handle, PartInfo& part) {
  const FatGeometry g = FatGeometryOf(part);
  // The loaded table is copied when present; otherwise one is read just for the count.
  std::vector<uint8_t> table =
      part.fat_table.empty() ? LoadFatForScan(handle, part) : part.fat_table;
  if (table.empty() || g.spc == 0) return false;
  const uint64_t last = table.size() / (g.fat16 ? 2 : 4);
  uint64_t used = 0;
  // Used clusters are the nonzero entries from 2 on. Their sectors are subtracted from the whole
  // volume's count, floored at 0, so the area before the clusters counts as free.
  for (uint64_t c = 2; c < last; ++c)
    if ((FatEntry(table, g.fat16, c) & (g.fat16 ? 0xFFFF : kFat32Mask)) != 0) ++used;
  const uint64_t used_sectors = used * g.spc;
  part.free_sectors = used_sectors < part.sector_count ? part.sector_count - used_sectors : 0;
  return true;
}

// Ranges are half-open [start, end), keyed by start. With [2,5) held: 3 returns false, 5 extends
// it to [2,6) and joins a following [6,9) into [2,9), and 1 re-keys it as [1,5). A lone value
// becomes [c, c+1).
bool ClusterSet::Insert(uint64_t c) {
  auto next = ranges_.upper_bound(c);
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (c < prev->second) return false;
    if (c == prev->second) {
      prev->second = c + 1;
      if (next != ranges_.end() && next->first == c + 1) {
        prev->second = next->second;
        ranges_.erase(next);
      }
      return true;
    }
  }
  if (next != ranges_.end() && next->first == c + 1) {
    const uint64_t end = next->second;
    ranges_.erase(next);
    ranges_.emplace(c, end);
    return true;
  }
  ranges_.emplace(c, c + 1);
  return true;
}

}  // namespace salvor
