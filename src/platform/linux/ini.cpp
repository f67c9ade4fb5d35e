// Reading single values from INI files: [section] lines, key=value lines, ';' comments.
#include <string>

#include "platform/platform.h"

namespace salvor::platform {

namespace {

// Strips ASCII whitespace from both ends; an empty or all-whitespace view gives an empty view.
std::string_view Trim(std::string_view s) {
  const char* space = " \t\r\n\f\v";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

// Names compare without regard to ASCII case, as the files are written by hand.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Scans lines in order and returns the first matching key inside any section of the wanted name;
// an unreadable file, no match, or keys before any header give an empty string, so an empty value
// and an absent one look alike.
std::u16string ReadIniValue(std::u16string_view file, std::u16string_view section,
                            std::u16string_view key) {
  const std::optional<std::vector<uint8_t>> data = ReadWholeFile(file);
  if (!data) return {};
  std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  // A leading UTF-8 byte order mark is dropped so the first line can still be a section header.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::string wanted_section = EncodeUtf8(section);
  const std::string wanted_key = EncodeUtf8(key);
  bool in_section = false;
  while (!text.empty()) {
    // '\r' and '\n' each end a line, so "\r\n" leaves an empty line between them, which is
    // skipped.
    const size_t end = text.find_first_of("\r\n");
    const std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // A header without ']' or with another name turns matching off until the next header; text
      // after ']' is ignored.
      in_section = close != std::string_view::npos &&
                   SameName(Trim(line.substr(1, close - 1)), wanted_section);
      continue;
    }
    if (!in_section) continue;
    const size_t equals = line.find('=');
    // Lines without '=' are skipped; the key is the text before the first '=', so a value may
    // itself contain '='.
    if (equals == std::string_view::npos || !SameName(Trim(line.substr(0, equals)), wanted_key))
      continue;
    std::string_view value = Trim(line.substr(equals + 1));
    // A value wrapped in one pair of matching quotes is given without them.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      // e.g. "'a b'" gives a b, while a lone quote or a mismatched pair such as "x' stays as
      // written.
      value = value.substr(1, value.size() - 2);
    }
    return DecodeUtf8(value);
  }
  return {};
}

}  // namespace salvor::platform
