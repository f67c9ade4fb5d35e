/*
 * Builds the UTF-16 hexadecimal dump of at most kHexDumpLimit bytes as fixed-width lines: a header
 * line padded to 76 units and always ended by CR LF, then one line per 16 bytes with a six-digit
 * hex offset, the byte values in two groups of eight and their characters from column 60. Empty
 * data gives only the header.
 */
#include "preview/hex_dump.h"

#include <algorithm>

namespace salvor::preview {

namespace {

constexpr char16_t kDigits[] = u"0123456789ABCDEF";
constexpr size_t kCharColumn = 60;
constexpr size_t kTextWidth = kHexDumpLineWidth - 2;  // without CR LF

}  // namespace

std::u16string MakeHexDump(std::span<const uint8_t> data) {
  const size_t shown = std::min(data.size(), kHexDumpLimit);
  std::u16string out = u"Offset  0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F";
  out.resize(kTextWidth, u' ');
  out += u"\r\n";
  // Room for every data line plus one spare, each 78 units with its CR LF.
  out.reserve(out.size() + (shown / 16 + 1) * kHexDumpLineWidth);
  for (size_t line = 0; line < shown; line += 16) {
    const size_t count = std::min<size_t>(16, shown - line);
    std::u16string text(kTextWidth, u' ');
    for (size_t d = 0; d < 6; ++d) text[d] = kDigits[(line >> (4 * (5 - d))) & 0xF];
    for (size_t i = 0; i < count; ++i) {
      const uint8_t byte = data[line + i];
      // Byte i's two digits: i=7 lands at 28-29, and i=8 at 32-33, leaving a wider gap between the
      // two groups of eight.
      const size_t column = i < 8 ? 7 + 3 * i : 8 + 3 * i;
      text[column] = kDigits[byte >> 4];
      text[column + 1] = kDigits[byte & 0xF];
      text[kCharColumn + i] = byte < 32 || byte > 126 ? u'.' : static_cast<char16_t>(byte);
    }
    out += text;
    // No CR LF after the last line.
    if (line + 16 < shown) out += u"\r\n";
  }
  return out;
}

}  // namespace salvor::preview
