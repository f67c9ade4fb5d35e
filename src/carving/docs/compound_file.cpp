/*
 * Opens a compound file held in memory and reads its streams. OpenCompoundFile checks the
 * signature, gathers the FAT sector numbers from the header slots and the DIFAT chain, then loads
 * the FAT, the mini FAT, the directory and the root entry's mini stream. Each of these is checked
 * before it is kept. FindCompoundStream then uses those tables to follow one entry's chain through
 * either the FAT, over 512-byte sectors, or the mini FAT, over 64-byte slices of the mini stream.
 * Every chain walk goes through ReadChain, which caps its length and refuses to revisit a sector.
 */
#include "carving/docs/compound_file.h"

#include "base/le_bytes.h"

namespace salvor::docs {

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kMiniSector = 64;
constexpr uint64_t kEntriesPerSector = kSector / 4;
constexpr uint64_t kDirEntry = 128;
// Tables and sectors are looked for in the first 128 MiB only.
constexpr uint64_t kMaxPosition = 0x8000000;
constexpr uint64_t kMaxEnd = 0x7FFFFFF;
constexpr uint64_t kMaxSectors = kMaxPosition / kSector + 1;
constexpr uint64_t kMaxTableEntries = 1024000;
constexpr uint64_t kMaxLinks = 4095999;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kLowestMarker = 0xFFFFFFFC;
constexpr uint64_t kMiniStreamCutoff = 4096;

// True for any value with the high bit set: the end, free and other marker values, or a number too
// large to be a sector.
bool Negative(uint32_t v) {
  return v >= 0x80000000u;
}

// Every entry a known mark or a link inside the table, no sector linked twice.
bool TableIsSound(const std::vector<uint32_t>& table) {
  // A link equal to table.size() passes the range test below, so the flags need one slot more than
  // the table.
  std::vector<bool> linked(table.size() + 1, false);
  for (uint32_t v : table) {
    if (Negative(v)) {
      // Only the four values from 0xFFFFFFFC upward count as markers; any other high-bit value
      // fails the table.
      if (v < kLowestMarker) return false;
      continue;
    }
    // Links to sector 0 are not counted, so several entries may point to it.
    if (v == 0) continue;
    if (v > table.size() || linked[v]) return false;
    linked[v] = true;
  }
  return true;
}

// Appends the sectors of the chain from `start` through `table`, at most `links` of them,
// each read by `sector_at` (false when it lies outside its data).
template <typename SectorAt>
bool ReadChain(const std::vector<uint32_t>& table, uint32_t start, uint64_t links,
               SectorAt sector_at, std::vector<uint8_t>& out) {
  // The walk stops without error at the first marker or after `links` sectors, so a chain shorter
  // than asked still succeeds.
  if (Negative(start) || start >= table.size()) return false;
  links = std::min(links, kMaxLinks);
  std::vector<bool> visited(table.size(), false);
  uint32_t sector = start;
  for (uint64_t n = 0; n < links && !Negative(sector); ++n) {
    if (sector >= table.size() || visited[sector]) return false;
    visited[sector] = true;
    if (!sector_at(sector, out)) return false;
    sector = table[sector];
  }
  return true;
}

// A directory entry's name is well formed: its stated size matches its characters, all
// printable ASCII or the 0x05 lead of property streams.
std::optional<std::u16string> EntryName(Bytes entry) {
  // Offset 64 holds the name's length in bytes, counting its terminator.
  const uint16_t size = Le16(entry, 64);
  if (size < 1 || size > 64) return std::nullopt;
  size_t chars = 0;
  while (chars < 31 && Le16(entry, chars * 2) != 0) ++chars;
  // For example, "Root Entry" has 10 characters, so its size must be 22.
  if (size != (chars + 1) * 2) return std::nullopt;
  std::u16string name;
  for (size_t i = 0; i < chars; ++i) {
    const uint16_t c = Le16(entry, i * 2);
    if (c != 0x05 && (c < 0x20 || c > 0x7E)) return std::nullopt;
    name.push_back(static_cast<char16_t>(c));
  }
  return name;
}

}  // namespace

std::optional<CompoundFile> OpenCompoundFile(Bytes b) {
  static constexpr uint8_t kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (b.size() < kMinTextInput ||
      !std::equal(std::begin(kSignature), std::end(kSignature), b.begin()))
    return std::nullopt;
  const auto regular = [&b](uint32_t sector, std::vector<uint8_t>& out) {
    // The 512-byte header comes first, so sector n starts at (n + 1) * 512; sector 3 covers bytes
    // 2048 to 2559.
    const uint64_t at = (uint64_t{sector} + 1) * kSector;
    if (at + kSector > kMaxEnd || at + kSector > b.size()) return false;
    out.insert(out.end(), b.begin() + at, b.begin() + at + kSector);
    return true;
  };

  // The FAT sectors: the header's slots, then the DIFAT chain.
  std::vector<uint32_t> fat_sectors;
  std::vector<bool> listed(kMaxSectors, false);
  // Rejects a sector that is out of range, already listed or beyond the entry limit. Any rejection
  // fails the whole open.
  const auto add = [&](uint32_t sector) {
    if (Negative(sector) || uint64_t{sector} * kSector > kMaxPosition) return false;
    if (listed[sector] || fat_sectors.size() >= kMaxTableEntries) return false;
    listed[sector] = true;
    fat_sectors.push_back(sector);
    return true;
  };
  // The header's 109 slots from offset 76; the first marker ends them.
  for (size_t i = 0; i < 109; ++i) {
    const uint32_t v = Le32(b, 76 + 4 * i);
    if (Negative(v)) break;
    if (!add(v)) return std::nullopt;
  }
  // Offset 72 counts the DIFAT sectors and offset 68 names the first; any repeat or out-of-range
  // sector fails the open.
  const uint32_t difat_count = Le32(b, 72);
  if (difat_count > kMaxSectors) return std::nullopt;
  uint32_t difat = Le32(b, 68);
  std::vector<bool> difat_seen(kMaxSectors, false);
  for (uint32_t k = 0; k < difat_count; ++k) {
    if (Negative(difat) || uint64_t{difat} * kSector > kMaxPosition || difat_seen[difat])
      return std::nullopt;
    difat_seen[difat] = true;
    const uint64_t at = (uint64_t{difat} + 1) * kSector;
    if (at + kSector > b.size()) return std::nullopt;
    // Each DIFAT sector holds 127 FAT sector numbers, skipping free ones. Its last four bytes name
    // the next DIFAT sector.
    for (size_t j = 0; j + 1 < kEntriesPerSector; ++j) {
      const uint32_t v = Le32(b, at + 4 * j);
      if (v != kFree && !add(v)) return std::nullopt;
    }
    difat = Le32(b, at + kSector - 4);
  }
  // The gathered count must match the FAT sector count at offset 44.
  if (fat_sectors.size() != Le32(b, 44) ||
      fat_sectors.size() * kEntriesPerSector > kMaxTableEntries)
    return std::nullopt;

  CompoundFile file;
  file.data = b;
  std::vector<uint8_t> fat_bytes;
  for (uint32_t sector : fat_sectors) {
    if (!regular(sector, fat_bytes)) return std::nullopt;
  }
  file.fat.resize(fat_bytes.size() / 4);
  for (size_t i = 0; i < file.fat.size(); ++i) file.fat[i] = Le32(fat_bytes, 4 * i);
  if (file.fat.empty() || !TableIsSound(file.fat)) return std::nullopt;

  // The mini FAT: as many sectors as the header counts.
  if (const uint32_t mini_sectors = Le32(b, 64); mini_sectors != 0) {
    std::vector<uint8_t> bytes;
    if (!ReadChain(file.fat, Le32(b, 60), mini_sectors, regular, bytes)) return std::nullopt;
    if (bytes.size() / 4 > kMaxTableEntries) return std::nullopt;
    file.mini_fat.resize(bytes.size() / 4);
    for (size_t i = 0; i < file.mini_fat.size(); ++i) file.mini_fat[i] = Le32(bytes, 4 * i);
    if (!TableIsSound(file.mini_fat)) return std::nullopt;
  }

  // The directory, led by the root entry.
  if (!ReadChain(file.fat, Le32(b, 48), kMaxLinks, regular, file.directory)) return std::nullopt;
  if (file.directory.size() < kDirEntry) return std::nullopt;
  const Bytes root(file.directory.data(), kDirEntry);
  if (Le16(root, 64) != 22 || EntryName(root) != u"Root Entry") return std::nullopt;

  // The root entry's start and size describe the mini stream. When either is 0, there is no mini
  // stream and mini-FAT streams cannot be read.
  const uint32_t root_start = Le32(root, 116);
  const uint32_t root_size = Le32(root, 120);
  if (root_start != 0 && root_size != 0) {
    // The size is rounded up to whole sectors; a root size of 1000 reads 2.
    if (!ReadChain(file.fat, root_start, (uint64_t{root_size} + kSector - 1) / kSector, regular,
                   file.mini_stream))
      return std::nullopt;
  }
  return file;
}

std::optional<std::vector<uint8_t>> FindCompoundStream(const CompoundFile& file,
                                                       std::u16string_view text) {
  const std::vector<uint8_t>& dir = file.directory;
  for (size_t at = 0; at + kDirEntry <= dir.size(); at += kDirEntry) {
    const Bytes entry(dir.data() + at, kDirEntry);
    const std::optional<std::u16string> name = EntryName(entry);
    // A substring test, so "Workbook" also matches a longer name that contains it.
    if (!name || name->find(text) == std::u16string::npos) continue;

    const uint32_t start = Le32(entry, 116);
    // Only the 32-bit size at offset 120 is read.
    const uint64_t size = Le32(entry, 120);
    std::vector<uint8_t> out;
    bool read = false;
    // Streams of 4096 bytes or more lie in regular sectors; smaller ones lie in the mini stream.
    if (size >= kMiniStreamCutoff) {
      const auto regular = [&file](uint32_t sector, std::vector<uint8_t>& bytes) {
        const uint64_t pos = (uint64_t{sector} + 1) * kSector;
        if (pos + kSector > kMaxEnd || pos + kSector > file.data.size()) return false;
        bytes.insert(bytes.end(), file.data.begin() + pos, file.data.begin() + pos + kSector);
        return true;
      };
      read = ReadChain(file.fat, start, (size + kSector - 1) / kSector, regular, out);
    } else {
      const auto mini = [&file](uint32_t sector, std::vector<uint8_t>& bytes) {
        // Mini sector n sits at n * 64 within the mini stream, not within the file.
        const uint64_t pos = uint64_t{sector} * kMiniSector;
        if (pos + kMiniSector > file.mini_stream.size()) return false;
        bytes.insert(bytes.end(), file.mini_stream.begin() + pos,
                     file.mini_stream.begin() + pos + kMiniSector);
        return true;
      };
      read = ReadChain(file.mini_fat, start, (size + kMiniSector - 1) / kMiniSector, mini, out);
    }
    // Only the first matching entry is tried. If its chain fails, the search ends there and no
    // later entry is tried.
    if (!read || out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace salvor::docs
