// The first words of a document, made fit for a file name.
#include "carving/docs/document_text.h"

namespace salvor::docs {

namespace {
constexpr size_t kExamined = 128;
constexpr size_t kKept = 48;

// Path separators, wildcard and reserved characters, and control characters become '_'. So does
// every unit from 0x7F up, except those in 0x4E00..0x9FA5.
bool Replaced(char16_t c) {
  switch (c) {
    case u'\\':
    case u'/':
    case u':':
    case u'*':
    case u'?':
    case u'"':
    case u'<':
    case u'>':
    case u'|':
      return true;
    default:
      return c < 0x20 || (c >= 0x7F && (c < 0x4E00 || c > 0x9FA5));
  }
}
}  // namespace

std::optional<std::u16string> MakeTitleText(std::u16string_view text) {
  std::u16string title;
  text = text.substr(0, kExamined);
  for (size_t i = 0; i < text.size() && title.size() < kKept; ++i) {
    const char16_t c = Replaced(text[i]) ? u'_' : text[i];
    // Runs of spaces shrink to one; for example, "a   b" gives "a b". A leading space is kept.
    if (c == u' ' && !title.empty() && title.back() == u' ') continue;
    title.push_back(c);
  }
  // Empty only for empty input, since the first examined unit is always kept.
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace salvor::docs
