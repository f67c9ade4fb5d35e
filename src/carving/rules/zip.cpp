#include <string_view>

#include "carving/docs/document_text.h"
#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint32_t kStep = 4096;
// Local headers whose names are looked at for the office and drawing forms.
constexpr uint32_t kNamedHeaders = 129;
// The widest span from the file's first sector that a later run can be sure to find in
// memory: the read window less the scan buffer the file starts in.
constexpr uint64_t kWholeFileSpan = 0x3000000 - 0x800000;

constexpr uint32_t kZip = 61;
constexpr uint32_t kDocx = 37;
constexpr uint32_t kXlsx = 38;
constexpr uint32_t kPptx = 89;
constexpr uint32_t kCdr = 118;

// Scratch words.
constexpr size_t kFlags = 0;        // the bits below
constexpr size_t kHeadersSeen = 1;  // local headers whose names were checked
constexpr size_t kSavedLow = 2;     // the walk position set aside while the hit waits
constexpr size_t kSavedHigh = 3;
constexpr uint32_t kSawDrawingData = 1;  // "content/riffData.cdr" or "content/dataFileList.dat"
constexpr uint32_t kSawLinks = 2;        // "links.xml" or "META-INF/links.xml"
constexpr uint32_t kPositionSaved = 4;

void CheckEntryName(CarvedHit& hit, std::string_view name) {
  uint32_t& flags = hit.scratch[kFlags];
  if (name == "word/_rels/document.xml.rels") {
    hit.type_code = kDocx;
  } else if (name == "xl/_rels/workbook.xml.rels") {
    hit.type_code = kXlsx;
  } else if (name == "ppt/_rels/presentation.xml.rels") {
    hit.type_code = kPptx;
  } else if (name == "content/riffData.cdr" || name == "content/dataFileList.dat") {
    if (flags & kSawLinks) hit.type_code = kCdr;
    flags |= kSawDrawingData;
  } else if (name == "links.xml" || name == "META-INF/links.xml") {
    if (flags & kSawDrawingData) hit.type_code = kCdr;
    flags |= kSawLinks;
  }
}

// Names an office document or archive from its bytes when the whole file is in memory.
void NameFromContent(CarvedHit& hit, const HitData& data) {
  if (hit.type_code != kZip && hit.type_code != kDocx && hit.type_code != kXlsx &&
      hit.type_code != kPptx)
    return;
  if (hit.size == 0 || hit.size > kWholeFileSpan) return;
  CarvedHit probe = hit;
  std::span<const uint8_t> file;
  if (ViewAt(probe, data, 0, static_cast<uint32_t>(hit.size), file) != kHitBytesRead) return;
  docs::ExtractDocumentMetadata(hit, file, docs::DocumentCodePage());
}

// Waits for more data. When the file so far fits the read window, the wait is widened to
// run from the file's first sector, so that the finished walk has the whole file in memory;
// the walk position is set aside and taken up again on the next run.
uint32_t Defer(CarvedHit& hit) {
  const uint64_t span = hit.read_offset + hit.read_length;
  if (span > kWholeFileSpan) return kHitDeferred;
  hit.scratch[kSavedLow] = static_cast<uint32_t>(hit.read_offset);
  hit.scratch[kSavedHigh] = static_cast<uint32_t>(hit.read_offset >> 32);
  hit.scratch[kFlags] |= kPositionSaved;
  hit.read_offset = 0;
  hit.read_length = static_cast<uint32_t>(span);
  hit.need_first_lba = hit.lba;
  hit.need_last_lba = hit.lba + span / 512;
  return kHitDeferred;
}

}  // namespace

// Walks the records of a ZIP archive (local headers with their data, central directory)
// to the end of its central directory; the names of the first entries tell an office or
// drawing document from a plain archive.
uint32_t Zip(CarvedHit& hit, const HitData& data) {
  if (hit.scratch[kFlags] & kPositionSaved) {
    hit.read_offset = hit.scratch[kSavedLow] | (uint64_t{hit.scratch[kSavedHigh]} << 32);
    hit.scratch[kFlags] &= ~kPositionSaved;
  }
  for (;;) {
    std::span<const uint8_t> b;
    const uint32_t read = ViewAt(hit, data, hit.read_offset, kStep, b);
    if (read == kHitBytesNotYet) return Defer(hit);
    if (read != kHitBytesRead) return kHitRejected;
    uint64_t advance = 0;
    if (BytesAre(b, 0, "PK\x03\x04")) {
      const uint16_t name_length = Le16(b, 26);
      advance = 30ull + name_length + Le16(b, 28) + Le32(b, 18);
      if (hit.type_code == kZip && hit.scratch[kHeadersSeen] < kNamedHeaders) {
        ++hit.scratch[kHeadersSeen];
        if (30u + name_length <= b.size()) {
          CheckEntryName(
              hit, std::string_view(reinterpret_cast<const char*>(b.data()) + 30, name_length));
        }
      }
    } else if (BytesAre(b, 0, "PK\x01\x02")) {
      advance = 46ull + Le16(b, 28) + Le16(b, 30) + Le16(b, 32);
    } else if (BytesAre(b, 0, "PK\x05\x06")) {
      hit.size = hit.read_offset + 22 + Le16(b, 20);
      NameFromContent(hit, data);
      return kHitSized;
    } else {
      // Data the records did not account for (a stream with a trailing descriptor, a
      // record of another kind): go on at the next "PK" close by.
      size_t at = 0;
      while (at + 1 < kStep && !(b[at] == 'P' && b[at + 1] == 'K')) ++at;
      if (at + 1 >= kStep) return kHitRejected;
      advance = at == 0 ? 4 : at;
    }
    if (advance == 0) return kHitRejected;
    hit.read_offset += advance;
  }
}

}  // namespace salvor::size_rules
