// Directory entries of FAT volumes.
#include "fs/fat/fat_dir_entry.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/packed_time.h"
#include "base/strings.h"
#include "base/texts.h"
#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_layout.h"
#include "platform/platform.h"
#include "results/node_table.h"

namespace salvor {

namespace {

// Upper bound on a long-name run. 20 entries of 13 UTF-16 units hold 260 units, which covers a
// 255-character name. Both the sector test and the parse reject a run that claims more.
constexpr uint32_t kMaxLongEntries = 20;

uint8_t Attr(std::span<const uint8_t> e) {
  return e[fat_entry::kAttributes];
}
// Only the low six attribute bits are compared, so an entry that sets the upper two bits on top of
// 0x0F still counts as a long-name entry.
bool IsLongEntry(std::span<const uint8_t> e) {
  return (Attr(e) & 0x3F) == kAttrLongName;
}
// The label bit alone, or with 0x20. Other attribute values that include 0x08 go through the
// short-entry checks in IsValidFatEntry.
bool IsLabelAttr(uint8_t attr) {
  return attr == 0x08 || attr == 0x28;
}

// Byte values 0 through 25 and the nine punctuation characters below are forbidden. Space and
// every other printable byte pass, so space-padded names are accepted.
bool ForbiddenByte(uint8_t b) {
  if (b <= 25) return true;
  switch (b) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

// Name bytes: no forbidden byte; a byte of 0x80 or more leads a two-byte character, so
// the byte after it is not looked at.
bool NameBytesValid(std::span<const uint8_t> bytes) {
  // Example: {0x81, '*', 'A'} passes, because '*' is skipped as the trail byte of 0x81, while
  // {'A', '*'} fails.
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] >= 0x80) {
      ++i;
      continue;
    }
    if (ForbiddenByte(bytes[i])) return false;
  }
  return true;
}

// A zero date means "not set" and passes. Otherwise the month (bits 5-8) must be 1-12 and the day
// (bits 0-4) nonzero. The year bits are not checked. Example: 0x0021 gives month 1, day 1 and
// passes; 0x0001 has month 0 and fails.
bool DateValid(uint16_t d) {
  if (d == 0) return true;
  const uint32_t month = (d >> 5) & 0x0F;
  return month >= 1 && month <= 12 && (d & 0x1F) != 0;
}
// The hour (bits 11-15) must be below 24, the minute (bits 5-10) below 60 and the two-second count
// (bits 0-4) below 30, so seconds run 0..58. Zero passes.
bool TimeValid(uint16_t t) {
  if (t == 0) return true;
  return (t >> 11) < 24 && ((t >> 5) & 0x3F) < 60 && (t & 0x1F) < 30;
}

// A label needs 11 name bytes with no zero byte, no leading space and no forbidden byte. Attribute
// bit 0x02 must also be clear.
bool IsLabelValid(std::span<const uint8_t> e) {
  const auto name = e.subspan(0, 11);
  if (std::find(name.begin(), name.end(), 0) != name.end()) return false;
  if (name[0] == ' ') return false;
  if (!NameBytesValid(name)) return false;
  return (Attr(e) & 0x02) == 0;
}

// FAT16 uses only the low word. On FAT32 the high word is masked to 28 bits: high 0x1234 with low
// 0x5678 gives 0x02345678.
uint32_t FirstCluster(std::span<const uint8_t> e, bool fat16) {
  const uint32_t low = Le16(e, fat_entry::kFirstClusterLow);
  if (fat16) return low;
  return ((uint32_t{Le16(e, fat_entry::kFirstClusterHigh)} << 16) & kFat32Mask) | low;
}

// Characters of one long-name entry, appended to `out`; false at the terminating zero.
bool AppendLongChars(std::span<const uint8_t> e, std::u16string& out) {
  using namespace fat_long_entry;
  // The 13 UTF-16 units of one long entry sit in three pieces: 5 at kName1, 6 at kName2 and 2 at
  // kName3.
  static constexpr size_t kOffsets[13] = {
      kName1,     kName1 + 2, kName1 + 4, kName1 + 6,  kName1 + 8, kName2,    kName2 + 2,
      kName2 + 4, kName2 + 6, kName2 + 8, kName2 + 10, kName3,     kName3 + 2};
  for (size_t off : kOffsets) {
    const char16_t c = static_cast<char16_t>(Le16(e, off));
    // A zero unit ends the whole name. Units of 0xFFFF are skipped rather than appended.
    if (c == 0) return false;
    if (c == 0xFFFF) continue;
    out.push_back(c);
  }
  return true;
}

// The name held by the long entries [first, first + count): the last one stored gives
// the first 13 characters.
std::u16string AssembleLongName(std::span<const uint8_t> bytes, size_t first, size_t count) {
  std::u16string name;
  // A run longer than kMaxLongEntries yields an empty name, and ParseFatDirEntries then falls back
  // to the short name.
  if (count > kMaxLongEntries) return name;
  // Entries are stored last part first, so k counts down. With count 2, entry first+1 gives
  // characters 1-13 and entry first gives 14-26. The walk stops early at the zero terminator.
  for (size_t k = count; k-- > 0;) {
    if (!AppendLongChars(bytes.subspan((first + k) * kFatEntrySize, kFatEntrySize), name)) break;
  }
  return name;
}

}  // namespace

uint32_t FatCodePage() {
  const std::u16string configured = SettingValue(u"CodePage");
  if (!configured.empty()) {
    const std::string text = Utf16ToUtf8(configured);
    uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only a whole decimal number other than 0 is taken. Text such as "12x" or "0" falls through
    // to the language check.
    if (ec == std::errc() && ptr == text.data() + text.size() && value != 0) return value;
  }
  const std::u16string language = AsciiLower(BaseValue(u"language"));
  if (language.find(u"chinese") != std::u16string::npos) return 936;
  return 1252;
}

// The year counts from 1980 (bits 9-15). Seconds are stored halved, so a time of 0x0005 gives 10
// seconds. With a zero date the time field is ignored.
uint32_t FatPackedTime(uint16_t date, uint16_t time) {
  if (date == 0) return kNoTime;
  return PackTime(1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F, time >> 11,
                  (time >> 5) & 0x3F, (time & 0x1F) * 2);
}

uint8_t ShortNameChecksum(std::span<const uint8_t> e) {
  // Each step moves bit 0 of the sum to bit 7, shifts the rest down one, and adds the next byte.
  // Only the first 11 bytes count: base and extension, padding included.
  uint8_t sum = 0;
  for (size_t i = 0; i < 11 && i < e.size(); ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
  return sum;
}

std::u16string ShortEntryName(std::span<const uint8_t> e) {
  // Fewer than 11 bytes give an empty name, which ParseFatDirEntries skips.
  if (e.size() < 11) return {};
  const bool deleted = e[0] == kFatDeleted;
  std::string base(reinterpret_cast<const char*>(e.data()), 8);
  std::string ext(reinterpret_cast<const char*>(e.data()) + fat_entry::kExtension, 3);
  // Each part is cut at its first space, so an embedded space also ends it: "AB CD   " becomes
  // "AB".
  base = base.substr(0, base.find(' '));
  ext = ext.substr(0, ext.find(' '));
  // The escape byte 0x05 is turned back into 0xE5 before decoding, so a live name that really
  // starts with that byte keeps it.
  if (!base.empty() && static_cast<uint8_t>(base[0]) == fat_entry::kEscapedE5)
    base[0] = static_cast<char>(0xE5);
  // Names that fit 8.3 in lower case are stored upper-cased with these flags and carry no
  // long name; without them "notes.txt" would be listed as NOTES.TXT.
  auto lower = [](std::string& text) {
    for (char& ch : text)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  };
  if (e.size() > fat_entry::kCaseFlags && (e[fat_entry::kCaseFlags] & fat_entry::kLowerCaseBase))
    lower(base);
  if (e.size() > fat_entry::kCaseFlags &&
      (e[fat_entry::kCaseFlags] & fat_entry::kLowerCaseExtension))
    lower(ext);
  const uint32_t cp = FatCodePage();
  std::u16string name;
  // A deleted entry's first byte is the marker, not a name character, so only base bytes 2..8 are
  // decoded. A one-byte base yields just "!".
  if (deleted) {
    name = u"!" + (base.size() > 1 ? platform::DecodeCodePage(cp, base.substr(1)) : u"");
  } else {
    name = platform::DecodeCodePage(cp, base);
  }
  // The dot is added only with a non-empty extension: a blank extension leaves "README".
  if (!ext.empty()) name += u"." + platform::DecodeCodePage(cp, ext);
  return name;
}

bool IsValidShortEntry(std::span<const uint8_t> e) {
  if (e.size() < kFatEntrySize || IsLongEntry(e)) return false;
  const uint8_t attr = Attr(e);
  const bool deleted = e[0] == kFatDeleted;
  // Any entry with attribute bit 0x40 set is rejected.
  if ((attr & 0x40) != 0) return false;
  // Size checks apply to live entries only. A directory must have size 0, and a file with a
  // nonzero size must name a first cluster.
  if (!deleted) {
    const bool dir = (attr & kAttrDirectory) != 0;
    if (dir && Le32(e, fat_entry::kFileSize) != 0) return false;
    if (!dir && Le32(e, fat_entry::kFileSize) != 0 && Le16(e, fat_entry::kFirstClusterLow) == 0 &&
        Le16(e, fat_entry::kFirstClusterHigh) == 0)
      return false;
  }
  if (!NameBytesValid(e.subspan(fat_entry::kExtension, 3))) return false;
  // Creation, access and write dates go through DateValid; creation and write times through
  // TimeValid. Zero values pass.
  for (size_t off : {fat_entry::kCreateDate, fat_entry::kLastAccessDate, fat_entry::kWriteDate})
    if (!DateValid(Le16(e, off))) return false;
  for (size_t off : {fat_entry::kCreateTime, fat_entry::kWriteTime})
    if (!TimeValid(Le16(e, off))) return false;
  if (e[0] == ' ') return false;
  const auto name = e.subspan(0, 8);
  // No zero byte may follow the first name byte; the first byte is checked on its own below.
  if (std::find(name.begin() + 1, name.end(), 0) != name.end()) return false;
  // The escape 0x05 is below 26 and would be forbidden, so it is exempt. The 0xE5 of a deleted
  // entry passes anyway as a lead byte.
  if (!deleted && e[0] != fat_entry::kEscapedE5 && !NameBytesValid(name.subspan(0, 1)))
    return false;
  if (!NameBytesValid(name.subspan(1))) return false;
  // Erased media and fill patterns repeat one byte over the whole entry head.
  bool filler = e[0] == attr && e[0] == e[fat_entry::kCreateTimeTenths];
  for (size_t i = 1; filler && i < 16; ++i) filler = e[i] == e[0];
  return !filler;
}

bool IsValidFatEntry(std::span<const uint8_t> e) {
  if (e.size() < kFatEntrySize) return false;
  // Long entries pass without checks here; their run structure is checked only by IsFatDirSector.
  if (IsLongEntry(e)) return true;
  if (IsLabelAttr(Attr(e))) return IsLabelValid(e);
  return IsValidShortEntry(e);
}

bool IsFatDirSector(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size() / kFatEntrySize;
  // A buffer shorter than 32 bytes holds no entry and is not a directory sector.
  if (n == 0) return false;
  auto entry = [&](size_t i) { return bytes.subspan(i * kFatEntrySize, kFatEntrySize); };
  size_t i = 0;
  while (i < n) {
    const auto e = entry(i);
    if (e[0] == 0) {
      // Everything from the first free entry to the end of the buffer must be zero; a single stray
      // byte fails the sector.
      return std::all_of(bytes.begin() + i * kFatEntrySize, bytes.end(),
                         [](uint8_t b) { return b == 0; });
    }
    if (IsLongEntry(e)) {
      const uint8_t sum = e[fat_long_entry::kChecksum];
      // Deleted long entries have 0xE5 in place of their order byte, so the run is followed only
      // by its shared checksum. It must end on a short entry that passes the checks.
      if (e[0] == kFatDeleted) {
        size_t j = i + 1;
        while (j < n && entry(j)[0] == kFatDeleted && IsLongEntry(entry(j)) &&
               entry(j)[fat_long_entry::kChecksum] == sum)
          ++j;
        if (j == n) return true;  // the run goes on in the next sector
        if (!IsValidShortEntry(entry(j))) return false;
        i = j + 1;
        continue;
      }
      // The first entry seen need not carry the last-entry flag, because a sector may begin in the
      // middle of a run. The sequence is the order byte without the flag and must be 1..20.
      uint32_t seq = e[0];
      // Names run to 255 characters: up to 20 long entries, as the entry walk reads them.
      seq &= ~uint32_t{fat_long_entry::kLastEntry};
      if (seq == 0 || seq > kMaxLongEntries) return false;
      size_t j = i + 1;
      // Each following entry must be long, share the checksum and hold exactly the next lower
      // order as its whole byte. So 0x43, 0x02, 0x01 passes, but a flag bit on a later entry
      // fails.
      while (seq > 1 && j < n) {
        const auto next = entry(j);
        if (!IsLongEntry(next) || next[fat_long_entry::kChecksum] != sum || next[0] != seq - 1)
          return false;
        --seq;
        ++j;
      }
      // A run that reaches the end of the buffer is accepted unchecked, as with deleted runs.
      if (j == n) return true;
      // The sequence must have reached 1. The short entry's checksum is not compared here, unlike
      // in ParseFatDirEntries.
      if (seq != 1 || !IsValidShortEntry(entry(j))) return false;
      i = j + 1;
      continue;
    }
    if (IsLabelAttr(Attr(e))) {
      if (!IsLabelValid(e)) return false;
      ++i;
      continue;
    }
    if (!IsValidShortEntry(e)) return false;
    ++i;
  }
  return true;
}

uint32_t ParseFatDirEntries(std::span<const uint8_t> bytes, PartInfo& part, uint32_t parent,
                            bool link, std::span<const uint8_t> unreadable) {
  const FatGeometry g = FatGeometryOf(part);
  const size_t n = bytes.size() / kFatEntrySize;
  auto entry = [&](size_t i) { return bytes.subspan(i * kFatEntrySize, kFatEntrySize); };
  uint32_t stored = 0;
  size_t i = 0;
  while (i < n) {
    auto e = entry(i);
    if (e[0] == 0) {
      // The zeros of a sector that could not be read are not the end of the directory.
      const size_t sector = i * kFatEntrySize / 512;
      if (sector >= unreadable.size() || unreadable[sector] == 0) break;
      i = (sector + 1) * 512 / kFatEntrySize;
      continue;
    }
    std::u16string long_name;
    bool has_long = false;
    if (IsLongEntry(e)) {
      // Consecutive deleted long entries are gathered without a checksum test. If anything but a
      // deleted short entry follows them, the whole walk ends, not just this run.
      if (e[0] == kFatDeleted) {
        size_t j = i;
        while (j < n && entry(j)[0] == kFatDeleted && IsLongEntry(entry(j))) ++j;
        if (j == n || IsLongEntry(entry(j)) || entry(j)[0] != kFatDeleted) break;
        long_name = AssembleLongName(bytes, i, j - i);
        has_long = true;
        i = j;
        e = entry(i);
      } else {
        const uint8_t sum = e[fat_long_entry::kChecksum];
        // The first stored entry must carry the last-entry flag. Its low six bits give the run
        // length, which must be 1..20.
        const uint32_t count = e[fat_long_entry::kOrder] & fat_long_entry::kOrderMask;
        bool ok = (e[fat_long_entry::kOrder] & fat_long_entry::kLastEntry) != 0 && count >= 1 &&
                  count <= kMaxLongEntries;
        // j ends on the first entry that does not continue the run.
        size_t j = i + 1;
        for (uint32_t seq = count; ok && seq > 1; --seq) {
          ok = j < n && IsLongEntry(entry(j)) &&
               (entry(j)[fat_long_entry::kOrder] & fat_long_entry::kOrderMask) == seq - 1 &&
               (entry(j)[fat_long_entry::kOrder] & fat_long_entry::kLastEntry) == 0 &&
               entry(j)[fat_long_entry::kChecksum] == sum;
          if (ok) ++j;
        }
        // The entry after the run must be a live short entry, not a label, whose 11-byte checksum
        // equals the run's.
        if (ok) {
          ok = j < n;
          if (ok) {
            const auto s = entry(j);
            ok = !IsLongEntry(s) && s[0] != kFatDeleted && s[0] != 0 &&
                 !(Attr(s) & kAttrVolumeLabel) && ShortNameChecksum(s) == sum;
          }
        }
        if (!ok) {
          // A stale or damaged long name: its entries are dropped and the walk goes on
          // at the entry that broke the run, so a short entry keeps its 8.3 name.
          i = j;
          continue;
        }
        long_name = AssembleLongName(bytes, i, j - i);
        has_long = true;
        i = j;
        e = entry(i);
      }
    }
    // Moves i past the short entry; for a long run, i was already set to it above.
    ++i;
    const uint8_t attr = Attr(e);
    // Any entry with the label bit, 0x08, produces no node.
    if (IsLongEntry(e) || (attr & kAttrVolumeLabel)) continue;
    // The long name is preferred. An empty assembled name, such as a run over the limit or a
    // terminator in the first slot, falls back to the 8.3 name.
    std::u16string name = has_long && !long_name.empty() ? long_name : ShortEntryName(e);
    if (name.empty()) continue;
    if (name == u"." || name == u"..") {
      // The short entries "." and ".." are the directory's own links; a long name that
      // reads so is a real entry whose name must not become a path step.
      if (!has_long || long_name.empty()) continue;
      // A long name of "." becomes "_", and ".." becomes "__".
      name = name == u"." ? u"_" : u"__";
    }
    const bool deleted = e[0] == kFatDeleted;
    const bool dir = (attr & kAttrDirectory) != 0;
    FileNode node;
    node.parent = parent;
    const uint32_t cluster = FirstCluster(e, g.fat16);
    node.first_cluster = cluster;
    // Cluster 0 or 1 maps to first_data. Example: spc 8, first_data 2048, cluster 5 gives 2048 + 8
    // × 3 = 2072.
    node.start_lba = cluster >= 2 ? g.ClusterLba(cluster) : g.first_data;
    node.size = Le32(e, fat_entry::kFileSize);
    node.created = FatPackedTime(Le16(e, fat_entry::kCreateDate), Le16(e, fat_entry::kCreateTime));
    node.modified = FatPackedTime(Le16(e, fat_entry::kWriteDate), Le16(e, fat_entry::kWriteTime));
    node.name = std::move(name);
    node.SetKind(deleted ? (dir ? NodeKind::DeletedDir : NodeKind::DeletedFile)
                         : (dir ? NodeKind::Dir : NodeKind::File));
    if (dir) node.type_code = 229;
    // Only nodes for which AddNode returns nonzero are counted.
    if (AddNode(part, std::move(node), link) != 0) ++stored;
  }
  return stored;
}

}  // namespace salvor
