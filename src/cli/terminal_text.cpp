/*
 * Escapes a UTF-8 string byte by byte for text output. The common controls and the backslash get
 * named C escapes, other C0 bytes and DEL get three-digit octal, and a two-byte C1 character (0xC2
 * followed by 0x80..0x9F) has both bytes written in octal. Every other byte, including other
 * multi-byte UTF-8, passes through unchanged.
 */
#include "cli/terminal_text.h"

#include <cstdio>

namespace salvor::cli {

namespace {

// The buffer holds a backslash, three octal digits and the terminator; an unsigned char is at most
// \377, so the escape always fits.
void Octal(std::string& out, unsigned char c) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\%03o", c);
  out += escape;
}

}  // namespace

std::string ForTerminal(std::string_view text) {
  std::string out;
  // The output is never shorter than the input, since each byte becomes itself or an escape.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // Example: ESC (0x1B) has no named escape and becomes \033; DEL becomes \177.
    if (c < 0x20 || c == 0x7F) {
      Octal(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F: terminals take U+009B as the start of a control sequence.
      Octal(out, c);
      // ++i consumes the continuation byte so the loop does not see it again; C2 9B becomes
      // \302\233.
      Octal(out, static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace salvor::cli
