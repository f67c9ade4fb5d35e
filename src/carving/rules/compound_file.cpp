#include <string_view>
#include <vector>

#include "carving/docs/document_text.h"
#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint64_t kGrowth = 8388608;
constexpr uint64_t kMaxReadLength = 0x3000000;
constexpr uint64_t kSector = 512;
constexpr uint64_t kEntriesPerSector = kSector / 4;
// Structures are looked for in the first 128 MiB only.
constexpr uint64_t kMaxPosition = 0x8000000;
constexpr uint64_t kMaxSectors = kMaxPosition / kSector + 1;
constexpr uint64_t kMaxFatEntries = 1024000;
constexpr uint64_t kMaxDirLinks = 4095999;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kLowestMarker = 0xFFFFFFFC;  // DIFAT, FAT, end-of-chain and free marks

bool Negative(uint32_t v) {
  return v >= 0x80000000u;
}

struct Result {
  uint32_t status = kHitRejected;
  uint64_t size = 0;
  uint32_t code = 0;
};

// A directory entry's name when it is well formed: a stated size that matches its
// characters, all printable ASCII (or the 0x05 lead of property streams).
bool EntryNameIs(std::span<const uint8_t> entry, std::u16string_view wanted) {
  const uint16_t size = Le16(entry, 64);
  if (size < 1 || size > 64) return false;
  size_t chars = 0;
  while (chars < 31 && Le16(entry, chars * 2) != 0) ++chars;
  if (size != (chars + 1) * 2) return false;
  for (size_t i = 0; i < chars; ++i) {
    const uint16_t c = Le16(entry, i * 2);
    if (c != 0x05 && (c < 0x20 || c > 0x7E)) return false;
  }
  if (chars != wanted.size()) return false;
  for (size_t i = 0; i < chars; ++i) {
    if (Le16(entry, i * 2) != wanted[i]) return false;
  }
  return true;
}

uint32_t DocumentCode(std::span<const uint8_t> entry) {
  struct NameCode {
    std::u16string_view name;
    uint32_t code;
  };
  static constexpr NameCode kNames[] = {
      {u"WordDocument", 36}, {u"Workbook", 87},      {u"Book", 87},
      {u"Props", 91},        {u"VisioDocument", 96}, {u"PowerPoint Document", 90},
      {u"Pictures", 90},
  };
  for (const NameCode& n : kNames) {
    if (EntryNameIs(entry, n.name)) return n.code;
  }
  return 0;
}

// Examines the compound file at the start of `b` (the file's first bytes): its size from
// the allocation table and its document type from the directory. kHitDeferred when a
// table or directory sector lies beyond `b`.
Result Examine(std::span<const uint8_t> b) {
  Result r;
  if (b.size() < kSector || !BytesAre(b, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return r;
  const uint64_t have = b.size();
  const auto position = [](uint64_t sector) { return (sector + 1) * kSector; };

  // The FAT sectors: the header's slots, then the DIFAT chain.
  std::vector<uint32_t> fat;
  std::vector<bool> listed(kMaxSectors, false);
  const auto add = [&](uint32_t sector) {
    if (Negative(sector) || uint64_t{sector} * kSector > kMaxPosition) return false;
    if (listed[sector] || fat.size() >= kMaxFatEntries) return false;
    listed[sector] = true;
    fat.push_back(sector);
    return true;
  };
  for (size_t i = 0; i < 109; ++i) {
    const uint32_t v = Le32(b, 76 + 4 * i);
    if (Negative(v)) break;
    if (!add(v)) return r;
  }
  const uint32_t difat_count = Le32(b, 72);
  if (difat_count > kMaxSectors) return r;
  uint32_t difat = Le32(b, 68);
  for (uint32_t k = 0; k < difat_count; ++k) {
    if (Negative(difat) || uint64_t{difat} * kSector > kMaxPosition) return r;
    const uint64_t at = position(difat);
    if (at + kSector > have) return {kHitDeferred};
    for (size_t j = 0; j + 1 < kEntriesPerSector; ++j) {
      const uint32_t v = Le32(b, at + 4 * j);
      if (v != kFree && !add(v)) return r;
    }
    difat = Le32(b, at + kSector - 4);
  }
  if (fat.size() != Le32(b, 44) || fat.size() * kEntriesPerSector > kMaxFatEntries) return r;
  for (uint32_t sector : fat) {
    if (position(sector) + kSector > have) return {kHitDeferred};
  }

  // The table: only known marks, every link inside it and no sector linked twice.
  const uint64_t entries = fat.size() * kEntriesPerSector;
  const auto entry = [&](uint64_t i) {
    return Le32(b, position(fat[i / kEntriesPerSector]) + 4 * (i % kEntriesPerSector));
  };
  std::vector<bool> linked(entries + 1, false);
  int64_t last_used = -1;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint32_t v = entry(i);
    if (Negative(v) && v < kLowestMarker) return r;
    if (!Negative(v) && v > 0) {
      if (v > entries || linked[v]) return r;
      linked[v] = true;
    }
    if (v != kFree) last_used = static_cast<int64_t>(i);
  }
  const uint64_t size = static_cast<uint64_t>(last_used + 2) * kSector;

  // The directory: the root entry first, then the first entry naming a known document.
  uint32_t sector = Le32(b, 48);
  std::vector<bool> visited(entries, false);
  uint32_t code = 0;
  bool first = true;
  for (uint64_t links = 0; !Negative(sector) && links < kMaxDirLinks; ++links) {
    if (sector >= entries || visited[sector]) return r;
    visited[sector] = true;
    const uint64_t at = position(sector);
    if (at + kSector > have) return {kHitDeferred};
    for (uint64_t e = 0; e < kSector / 128; ++e) {
      const std::span<const uint8_t> dir = b.subspan(at + e * 128, 128);
      if (first) {
        if (!EntryNameIs(dir, u"Root Entry")) return r;
        first = false;
      }
      if (code == 0) code = DocumentCode(dir);
    }
    sector = entry(sector);
  }
  if (first || code == 0) return r;
  return {kHitSized, size, code};
}

}  // namespace

// An OLE2 compound file (Word, Excel, PowerPoint, Project, Visio): sized by the last sector
// its allocation table uses, typed by the streams its directory lists. Grows its read by a
// scan buffer at a time while a table or directory sector lies further out.
uint32_t CompoundFile(CarvedHit& hit, const HitData& data) {
  if (hit.read_length == 0) {
    hit.read_length =
        static_cast<uint32_t>(std::min<uint64_t>(BytesToDataEnd(hit, data), kMaxReadLength + 1));
  }
  for (;;) {
    std::span<const uint8_t> b;
    const uint32_t read = ViewAt(hit, data, 0, hit.read_length, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    const Result r = Examine(b);
    if (r.status == kHitDeferred) {
      hit.read_length = static_cast<uint32_t>(hit.read_length + kGrowth);
      continue;
    }
    if (r.status != kHitSized) return kHitRejected;
    hit.size = r.size;
    hit.type_code = r.code;
    docs::ExtractDocumentMetadata(hit, b, docs::DocumentCodePage());
    return kHitSized;
  }
}

}  // namespace salvor::size_rules
