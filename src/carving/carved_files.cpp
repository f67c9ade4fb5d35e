/*
 * Turns the hits of a finished scan into carved-file nodes. Hits without a size take the gap to
 * the next hit that is not a mark, and a sized hit lying inside an earlier sized hit of the same
 * code is removed. Each remaining hit gets a folder and a generated name, and CarvedFileAdder
 * passes it to the insert function. The name is the annotation texts (for the named types), then
 * the hexadecimal start sector and the catalogue extension, cut to the byte limit. Empty type
 * folders are hidden afterwards, and names and photo checks read the process-wide catalogue.
 */
#include "carving/carved_files.h"

#include <algorithm>

#include "carving/catalogue.h"
#include "results/node_table.h"

namespace salvor {

namespace {
// The codes match the catalogue rows for mov, exe and mp3; kFirstResultNumber is only the upper
// bound of the node numbers RemoveEmptyTypeFolders checks.
constexpr uint32_t kMovCode = 67;
constexpr uint32_t kExeCode = 74;
constexpr uint32_t kMp3Code = 54;
constexpr uint32_t kFirstResultNumber = 233;

// Marks fill the codes from kFirstMarkCode up to 220; codes above 220 do not count as marks, so
// ResolveUnknownSizes may measure up to them.
bool IsMark(uint8_t code) {
  return code >= kFirstMarkCode && code <= 220;
}

// Rounds up to whole sectors: 1000 bytes give 1 + 1 = 2, 1024 bytes give exactly 2, and 0 gives 0.
uint64_t SectorsOf(uint64_t bytes) {
  return bytes / 512 + (bytes % 512 != 0);
}

// Besides the characters names may not hold, everything outside printable ASCII and the ideographs
// U+4E00 to U+9FA5 is refused, including control characters and surrogates; this is what lets
// Utf8Bytes count each kept unit as one or three bytes.
bool AllowedInName(char16_t c) {
  switch (c) {
    case u'"':
    case u'*':
    case u'/':
    case u':':
    case u'<':
    case u'>':
    case u'?':
    case u'\\':
    case u'|':
      return false;
    default:
      return (c >= 0x20 && c <= 0x7E) || (c >= 0x4E00 && c <= 0x9FA5);
  }
}

// Only spaces and tabs at the two ends go; an all-blank text becomes empty, and the name builder
// then skips it.
std::u16string Trimmed(const std::u16string& text) {
  const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  size_t first = 0, last = text.size();
  while (first < last && blank(text[first])) ++first;
  while (last > first && blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// Documents (doc, docx, xls, xlsx, ppt, pptx), zip, rar, mp3 and every photo type put their
// annotation texts in front of the name; other codes get the sector and extension alone.
bool NamedByTexts(uint32_t code) {
  switch (code) {
    case 36:
    case 37:
    case 38:
    case 87:
    case 89:
    case 90:
    case 61:  // zip and rar: the name of their first entry
    case 62:
    case kMp3Code:
      return true;
    default:
      return IsPhotoType(code);
  }
}

// Every character kept is ASCII (one byte of UTF-8) or a CJK ideograph (three).
size_t Utf8Bytes(char16_t c) {
  return c < 0x80 ? 1 : 3;
}

// A code with no catalogue extension gives an empty string. An extension that holds a refused
// character or a dot becomes bin, so codes without a row, whose name is the unnamed ***, end in
// .bin.
std::u16string Extension(uint32_t code) {
  if (code == kUnknownRiffType) return u"riff";
  const std::optional<std::u16string> ext = TypeExtension(code);
  if (!ext) return {};
  for (char16_t c : *ext) {
    if (!AllowedInName(c) || c == u'.') return u"bin";
  }
  return *ext;
}
}  // namespace

// Example: a file-type hit at sector 1000 with size 0, then a mark, then a file-type hit at 1800,
// gets min(800, 3686400) * 512 = 409600 bytes. A hit whose successor starts at the same sector or
// earlier keeps size 0.
void ResolveUnknownSizes(HitList& hits, uint64_t region_end) {
  if (hits.size() < 2) return;
  // Walking backwards keeps the next entry that is not a mark at hand.
  const HitEntry* next = nullptr;
  // next is set only after the entry has been handled, so it always points at a later entry; the
  // pointer stays valid because the list is not resized here.
  for (size_t i = hits.size(); i-- > 0;) {
    HitEntry& hit = hits[i];
    if (i + 1 < hits.size() && hit.size == 0 && hit.type_code < kFirstMarkCode) {
      const uint64_t end = next ? next->lba : region_end;
      if (end > hit.lba) hit.size = std::min(end - hit.lba, kUnknownSizeLimitSectors) * 512;
    }
    if (!IsMark(hit.type_code)) next = &hit;
  }
}

void DiscardKnownStarts(HitList& hits, const std::function<bool(uint64_t lba)>& known_start) {
  if (!known_start) return;
  for (HitEntry& hit : hits) {
    // Only codes up to one past kLastFileType are cleared, and only when known_start reports a
    // listed file starting at that sector.
    if (hit.type_code <= kLastFileType + 1 && known_start(hit.lba)) hit.type_code = kNoTypeCode;
  }
}

void SuppressNestedHits(HitList& hits) {
  // Removal waits for the compaction below, so the indexes into hits stay stable while entries are
  // compared.
  std::vector<bool> drop(hits.size(), false);
  for (size_t e = 0; e < hits.size(); ++e) {
    const HitEntry& outer = hits[e];
    if (outer.status != kHitSized || drop[e]) continue;
    // end is one past the outer hit's last sector. Example: 10240 bytes at sector 100 give end
    // 120, so a same-code sized hit at 110 of 5120 bytes (ending at 120) is removed. The inner
    // loop stops at the first later hit that starts past end.
    const uint64_t end = outer.lba + SectorsOf(outer.size);
    for (size_t f = e + 1; f < hits.size() && hits[f].lba <= end; ++f) {
      HitEntry& inner = hits[f];
      if (inner.status == kHitSized && inner.type_code == outer.type_code &&
          inner.lba + SectorsOf(inner.size) <= end) {
        inner.status = kHitRejected;
        drop[f] = true;
      }
    }
  }
  // Compacts in place and keeps the survivors in their order.
  size_t kept = 0;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (!drop[i]) hits[kept++] = std::move(hits[i]);
  }
  hits.resize(kept);
}

bool FragmentFilterPasses(uint32_t code, bool fragment_mode) {
  return !fragment_mode || IsPhotoType(code) || IsVideoType(code);
}

uint32_t CarvedFolderOf(uint32_t code) {
  switch (code) {
    case 36:
    case 37:
      return kTypeWordFolder;
    case 38:
    case 87:
      return kTypeExcelFolder;
    case 89:
    case 90:
      return kTypePptFolder;
    default:
      return code;
  }
}

std::optional<std::u16string> MakeCarvedName(uint32_t code, uint64_t lba,
                                             const FileAnnotation* note) {
  // Executables get no name, and that makes AddHitAsFile refuse them.
  if (code == kExeCode) return std::nullopt;
  std::u16string base;
  {
    // Lowercase hexadecimal without leading zeros: sector 6699 gives 1a2b, so a jpg there is named
    // 1a2b.jpg; 20 chars hold any 64-bit value.
    char hex[20];
    const int n = std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(lba));
    base.assign(hex, hex + n);
  }
  if (code <= kLastFileType) base += u"." + Extension(code);
  if (!note || !NamedByTexts(code)) return base;

  // The prefix order is slot 0, slot 1, slot 3, then slot 2, each followed by "__". Empty texts
  // add nothing, and slots 0 and 1 are not trimmed.
  std::u16string prefix;
  const auto add = [&prefix](const std::u16string& text) {
    if (text.empty()) return;
    prefix += text;
    prefix += u"__";
  };
  add(note->slots[0]);
  add(note->slots[1]);
  // A date keeps its day: ten units, without the time.
  add(Trimmed(note->slots[3].substr(0, 10)));
  add(Trimmed(note->slots[2]));
  // Refused characters become underscores, so every prefix unit takes one or three bytes of UTF-8.
  for (char16_t& c : prefix) {
    if (!AllowedInName(c)) c = u'_';
  }
  if (!prefix.empty() && prefix[0] == u'.') prefix[0] = u'_';
  // The sector and extension are what make the name unique: the texts give way.
  size_t room = kCarvedNameLimitBytes - base.size();
  size_t keep = 0;
  for (; keep < prefix.size() && Utf8Bytes(prefix[keep]) <= room; ++keep)
    room -= Utf8Bytes(prefix[keep]);
  prefix.resize(keep);
  return prefix + base;
}

bool CarvedFileAdder::AddHitAsFile(uint32_t code, uint64_t lba, uint64_t size,
                                   const std::shared_ptr<const HitAnnotation>& note) {
  // Only a mov at the same sector as the mov just before it is refused. last_mov_ is updated
  // before naming and insert, so a mov refused after this point still counts as the last one.
  if (code == kMovCode) {
    if (have_mov_ && lba == last_mov_) return false;
    have_mov_ = true;
    last_mov_ = lba;
  }
  // A note of another HitAnnotation type gives null here, and the name falls back to sector and
  // extension.
  const auto* annotation = dynamic_cast<const FileAnnotation*>(note.get());
  std::optional<std::u16string> name = MakeCarvedName(code, lba, annotation);
  if (!name || !insert_) return false;
  FileNode node;
  node.parent = CarvedFolderOf(code);
  node.start_lba = lba;
  node.size = size;
  node.name = std::move(*name);
  node.type_code = static_cast<uint8_t>(code);
  node.SetKind(NodeKind::File);
  // An insert that answers 0 counts as refused.
  return insert_(std::move(node)) != 0;
}

void CarvedFileAdder::AddHitsAsFiles(const HitList& hits,
                                     const std::function<bool(uint32_t code)>& pass) {
  for (const HitEntry& hit : hits) {
    // Marks, waiting hits and rejected hits never become files; the answer of AddHitAsFile is not
    // used here.
    if (hit.type_code >= kFirstMarkCode || hit.status == kHitDeferred || hit.status == kHitRejected)
      continue;
    if (pass && !pass(hit.type_code)) continue;
    AddHitAsFile(hit.type_code, hit.lba, hit.size, hit.annotation);
  }
}

void RemoveEmptyTypeFolders(NodeTable& table) {
  // Every node number from kCategoryDocument up to below kFirstResultNumber is checked, except the
  // root and lost folders; a directory without children is hidden, not removed.
  for (uint32_t number = kCategoryDocument; number < kFirstResultNumber; ++number) {
    if (number == NodeTable::kRoot || number == NodeTable::kLost) continue;
    FileNode* folder = table.LookupNode(number);
    if (folder && folder->IsDir() && folder->childCount() == 0) folder->flags.Set(NodeFlag::Hidden);
  }
  // A category folder whose type folders were all hidden holds nothing visible either.
  for (uint32_t number = kCategoryDocument; number < kCategoryCount; ++number) {
    FileNode* folder = table.LookupNode(number);
    if (!folder) continue;
    bool visible = false;
    for (uint32_t child : folder->children) {
      const FileNode* node = table.LookupNode(child);
      visible |= node != nullptr;
    }
    if (!visible) folder->flags.Set(NodeFlag::Hidden);
  }
}

}  // namespace salvor
