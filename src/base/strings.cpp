/*
 * Delegates UTF-8 conversion to the platform layer and formats printf-style text with two
 * vsnprintf passes, the UTF-16 variant converting the UTF-8 result afterwards.
 */
#include "base/strings.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "platform/platform.h"

namespace salvor {

namespace {

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  // A va_list can be consumed only once, so the measuring pass uses a copy and args stays fresh
  // for the real one.
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // Covers both a formatting error and an empty result.
  if (needed <= 0) return {};
  // One extra byte for the terminator vsnprintf writes: "%d" with 42 needs 2, so the buffer has 3.
  std::vector<char> buffer(static_cast<size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, args);
  return std::string(buffer.data(), static_cast<size_t>(needed));
}

}  // namespace

// One UTF-8 implementation serves the whole program; it lives in the platform layer, which
// needs it below this one for file-system paths.
std::u16string Utf8ToUtf16(std::string_view text) {
  return platform::DecodeUtf8(text);
}
std::string Utf16ToUtf8(std::u16string_view text) {
  return platform::EncodeUtf8(text);
}

// Only A-Z change; every other code unit, including non-ASCII letters, is kept.
std::u16string AsciiLower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

std::string FormatA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = VFormat(format, args);
  va_end(args);
  return s;
}

std::u16string Format16(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = VFormat(format, args);
  va_end(args);
  return Utf8ToUtf16(s);
}

}  // namespace salvor
