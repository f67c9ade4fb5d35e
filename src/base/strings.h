// UTF-8 <-> UTF-16 conversion and small helpers for the engine's wide strings.
#pragma once

#include <string>
#include <string_view>

namespace salvor {

// Invalid sequences become U+FFFD; conversion never fails.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// ASCII-only lower-casing, as the text and settings keys need.
std::u16string AsciiLower(std::u16string_view text);

// printf-style formatting into a UTF-16 string; %s takes a UTF-8 const char*.
std::u16string Format16(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatA(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace salvor
