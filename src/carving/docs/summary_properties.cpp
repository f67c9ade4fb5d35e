// The authors and dates of a compound-file document's summary property set.
#include "base/format.h"
#include "base/le_bytes.h"
#include "base/packed_time.h"
#include "carving/docs/compound_file.h"
#include "carving/docs/document_text.h"
#include "platform/platform.h"

namespace salvor::docs {

namespace {

// The property ids read from a section and the value types accepted for them; pairs with any other
// id, or with a known id but another type, are passed over without stopping the walk.
constexpr uint32_t kAuthor = 4;
constexpr uint32_t kLastAuthor = 8;
constexpr uint32_t kCreated = 12;
constexpr uint32_t kModified = 13;
constexpr uint32_t kAnsiText = 30;
constexpr uint32_t kWideText = 31;
constexpr uint32_t kFileTime = 64;

// Formats a 64-bit file time as "YYYY-MM-DD hh:mm:ss" by packing it and unpacking the fields; a
// time that packs to kNoTime gives an empty string, so that property is cleared.
std::u16string LocalTimeText(uint64_t file_time) {
  const PackedTime packed = PackFileTime(file_time);
  if (packed == kNoTime) return {};
  const TimeFields f = UnpackTime(packed);
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", f.year, f.month,
                              f.day, f.hour, f.minute, f.second);
  // A negative snprintf result becomes zero, which gives an empty string.
  return std::u16string(text, text + std::max(n, 0));
}

// Reads one section's properties into `props`; stops at the first pair or value that
// lies outside the stream.
void ReadSection(Bytes s, uint64_t section, uint32_t code_page, DocumentProperties& props) {
  // A section holds its pair count at +4, then that many {id u32, offset u32} pairs from +8, each
  // offset measured from the section's start. For example, pair 2 lies at section + 24. The count
  // comes from the data, but the pair check below ends the loop once pairs run past the stream.
  const uint64_t count = Le32(s, section + 4);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t pair = section + 8 + i * 8;
    if (pair + 8 > s.size()) return;
    const uint32_t id = Le32(s, pair);
    const uint64_t value = section + Le32(s, pair + 4);
    if (value + 4 > s.size()) return;
    const uint32_t type = Le32(s, value);
    std::u16string* target = nullptr;
    if (id == kAuthor) target = &props.author;
    if (id == kLastAuthor) target = &props.last_author;
    // A repeated author id overwrites the text read earlier, as does the same id in a later
    // section.
    if (target && (type == kAnsiText || type == kWideText)) {
      if (value + 8 > s.size()) return;
      const uint64_t chars = Le32(s, value + 4);
      // A count outside 1..255 ends the whole section, not just this property.
      if (chars < 1 || chars > 255) return;
      const uint64_t at = value + 8;
      // For example, a wide value with 6 characters spans 12 bytes from value + 8.
      const uint64_t bytes = type == kWideText ? chars * 2 : chars;
      if (at + bytes > s.size()) return;
      std::u16string text;
      if (type == kWideText) {
        for (uint64_t k = 0; k < chars; ++k)
          text.push_back(static_cast<char16_t>(Le16(s, at + 2 * k)));
      } else {
        text = platform::DecodeCodePage(
            code_page, std::string_view(reinterpret_cast<const char*>(s.data() + at), bytes));
      }
      // The stored count includes the terminating NUL.
      *target = text.substr(0, text.find(u'\0'));
    } else if ((id == kCreated || id == kModified) && type == kFileTime) {
      if (value + 12 > s.size()) return;
      // The 64-bit time is stored as a low word at +4 and a high word at +8.
      const uint64_t file_time = Le32(s, value + 4) | (uint64_t{Le32(s, value + 8)} << 32);
      (id == kCreated ? props.created : props.modified) = LocalTimeText(file_time);
    }
  }
}

}  // namespace

// Fields stay empty when the compound file or its "SummaryInformation" stream is missing, or when
// no matching property is found.
DocumentProperties ReadSummaryProperties(Bytes data, uint32_t code_page) {
  DocumentProperties props;
  const std::optional<CompoundFile> file = OpenCompoundFile(data);
  if (!file) return props;
  const auto stream = FindCompoundStream(*file, u"SummaryInformation");
  if (!stream) return props;
  const Bytes s(*stream);
  // The section count is at offset 24; section entries of 20 bytes start at 28, and each holds its
  // section's offset in its last four bytes. For example, the second entry spans 48..67 and gives
  // its offset at 64.
  const uint64_t sections = Le32(s, 24);
  for (uint64_t i = 0; i < sections; ++i) {
    const uint64_t entry = 28 + i * 20;
    if (entry + 20 > s.size()) break;
    const uint64_t section = Le32(s, entry + 16);
    if (section + 8 > s.size()) break;
    ReadSection(s, section, code_page, props);
  }
  return props;
}

}  // namespace salvor::docs
