// The text of an Excel 97-2003 workbook: its sheet names and the shared strings its cells
// show, in record order.
#include "base/le_bytes.h"
#include "carving/docs/compound_file.h"
#include "carving/docs/document_text.h"
#include "platform/platform.h"

namespace salvor::docs {

namespace {

constexpr uint16_t kBof = 0x0809;
constexpr uint16_t kEof = 10;
constexpr uint16_t kSheetName = 133;
constexpr uint16_t kSharedStrings = 252;
constexpr uint16_t kSharedStringCell = 253;
constexpr uint16_t kContinue = 0x3C;
constexpr uint16_t kGlobals = 5;
constexpr uint16_t kWorksheet = 16;
// Caps on one shared string as kept: 512 units when wide, 1024 bytes when 8-bit.
constexpr size_t kStringUnits = 512;
constexpr size_t kStringBytes = 1024;

// Walks the stream's BOF..EOF substreams and joins sheet names and the shared strings that cells
// point at into one text. The string table must be read before the cells that index it.
class Reader {
 public:
  Reader(Bytes stream, size_t limit, uint32_t code_page)
      : s_(stream), limit_(limit), code_page_(code_page) {}

  // The loop stops at the first record that is not a BOF. A substream whose records run past the
  // stream, or that has no EOF, makes the whole result nullopt, even when text was already
  // gathered.
  std::optional<std::u16string> Run() {
    uint64_t pos = 0;
    while (pos + 4 <= s_.size() && Le16(s_, pos) == kBof) {
      // The substream's end: the record after its EOF.
      uint64_t end = pos;
      for (;;) {
        if (end + 4 > s_.size()) return std::nullopt;
        const uint16_t type = Le16(s_, end);
        const uint64_t next = end + 4 + Le16(s_, end + 2);
        if (next > s_.size()) return std::nullopt;
        end = next;
        if (type == kEof) break;
      }
      // The substream kind is the second field of the BOF body, at pos + 6. Substreams of any
      // other kind are skipped whole.
      const uint16_t kind = Le16(s_, pos + 4 + 2);
      if (kind == kGlobals || kind == kWorksheet) {
        if (ReadSubstream(pos, end)) break;
      }
      pos = end;
    }
    if (text_.empty()) return std::nullopt;
    return text_;
  }

 private:
  // True when the text has passed its limit.
  bool ReadSubstream(uint64_t pos, uint64_t end) {
    // `end` is a record boundary found by Run, so every record header read here lies inside the
    // stream.
    while (pos < end) {
      const uint16_t type = Le16(s_, pos);
      const uint64_t length = Le16(s_, pos + 2);
      const uint64_t body = pos + 4;
      if (type == kSheetName) {
        AppendSheetName(body);
      } else if (type == kSharedStrings) {
        ReadSharedStrings(body, pos + 4 + length);
      } else if (type == kSharedStringCell) {
        // A cell gives its string index at body + 6. An index past the strings read so far adds
        // nothing.
        const uint64_t index = Le32(s_, body + 6);
        if (body + 10 <= s_.size() && index < strings_.size()) Append(strings_[index]);
      }
      // The limit is checked only after each record, so the text may exceed it by that record's
      // pieces; it is returned without being cut.
      if (text_.size() > limit_) return true;
      pos = body + length;
    }
    return false;
  }

  void Append(std::u16string_view piece) {
    if (!text_.empty()) text_ += u" | ";
    text_ += piece;
  }

  void AppendSheetName(uint64_t body) {
    if (body + 8 > s_.size()) return;
    // The name's length is one byte at body + 6, and bit 0 of the next byte selects two-byte
    // units.
    const uint64_t length = s_[body + 6];
    const bool wide = s_[body + 7] & 1;
    const uint64_t at = body + 8;
    if (at + length * (wide ? 2 : 1) > s_.size()) return;
    Append(Decode(at, length, wide));
  }

  // Wide text is read as `count` little-endian units; 8-bit text is `count` bytes decoded with the
  // code page.
  std::u16string Decode(uint64_t at, uint64_t count, bool wide) const {
    if (wide) {
      std::u16string s;
      for (uint64_t k = 0; k < count; ++k) s.push_back(static_cast<char16_t>(Le16(s_, at + 2 * k)));
      return s;
    }
    return platform::DecodeCodePage(
        code_page_, std::string_view(reinterpret_cast<const char*>(s_.data() + at), count));
  }

  // The strings run on from the table's record through the CONTINUE records that follow
  // it, read as one run of bytes; a later table starts after them, so no byte is read
  // twice however many tables the stream holds.
  void ReadSharedStrings(uint64_t body, uint64_t record_end) {
    // A table that starts inside bytes an earlier table already covered is ignored.
    if (body < strings_end_) return;
    uint64_t end = std::min<uint64_t>(record_end, s_.size());
    while (end + 4 <= s_.size() && Le16(s_, end) == kContinue) {
      const uint64_t next = end + 4 + Le16(s_, end + 2);
      if (next > s_.size()) break;
      end = next;
    }
    strings_end_ = end;
    // The string count is at the body's start; the strings begin 8 bytes in.
    const uint64_t count = Le32(s_, body);
    uint64_t pos = body + 8;
    for (uint64_t n = 0; n < count; ++n) {
      if (pos + 3 > end) return;
      const uint64_t chars = Le16(s_, pos);
      const uint8_t flags = s_[pos + 2];
      pos += 3;
      // Bit 3 adds a run count, whose runs take 4 bytes each after the text. Bit 2 adds an
      // extension byte count. For example, 5 wide characters with flags 0x09 and 2 runs take 3 + 2
      // + 10 + 8 = 23 bytes.
      uint64_t runs = 0, extension = 0;
      if (flags & 8) {
        if (pos + 2 > end) return;
        runs = Le16(s_, pos);
        pos += 2;
      }
      if (flags & 4) {
        if (pos + 4 > end) return;
        extension = Le32(s_, pos);
        pos += 4;
      }
      const bool wide = flags & 1;
      const uint64_t bytes = chars * (wide ? 2 : 1);
      if (pos + bytes > end) return;
      // Only the kept part is decoded, but `pos` still moves past the full text.
      const uint64_t kept = std::min<uint64_t>(chars, wide ? kStringUnits : kStringBytes);
      strings_.push_back(Decode(pos, kept, wide));
      pos += bytes + runs * 4 + extension;
    }
  }

  Bytes s_;
  size_t limit_;
  uint32_t code_page_;
  std::u16string text_;
  std::vector<std::u16string> strings_;
  // End of the bytes covered by the last table read, including its CONTINUE records.
  uint64_t strings_end_ = 0;
};

}  // namespace

// Nullopt when there is no compound file, no "Workbook" stream, or no text.
std::optional<std::u16string> ReadWorkbookText(Bytes data, size_t limit, uint32_t code_page) {
  const std::optional<CompoundFile> file = OpenCompoundFile(data);
  if (!file) return std::nullopt;
  const auto stream = FindCompoundStream(*file, u"Workbook");
  if (!stream) return std::nullopt;
  return Reader(*stream, limit, code_page).Run();
}

}  // namespace salvor::docs
