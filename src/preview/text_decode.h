// Turning a found file's bytes into the text the preview shows: byte-order marks, UTF-8,
// UTF-16 and the active code page (through the platform's iconv), and the tests that say
// whether bytes of an unknown type are text at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace salvor::preview {

using Bytes = std::span<const uint8_t>;

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF, nothing cut off.
bool IsValidUtf8(Bytes data);

// A plain-text file: by its byte-order mark (EF BB BF UTF-8, FF FE UTF-16 little-endian,
// FE FF UTF-16 big-endian; the mark itself is dropped), otherwise as UTF-8 when the bytes
// are valid UTF-8, otherwise in `code_page`.
std::u16string DecodePlainText(Bytes data, uint32_t code_page);

// The text test over the first min(size, 1024) bytes: printable ASCII, CR, LF and TAB
// pass; any other byte must start a pair whose little-endian value lies in
// 0xA1A1..0xFEFE (a double-byte character of the Chinese code pages).
bool PassesTextTest(Bytes data);

// 3 to 1,279 bytes starting with FF FE whose UTF-16 text after the mark is mostly
// printable (at most one unit in twenty outside the printable and double-byte ranges):
// that text; otherwise nothing.
std::optional<std::u16string> ShortUtf16Text(Bytes data);

}  // namespace salvor::preview
