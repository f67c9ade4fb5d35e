// UTF-8 <-> UTF-16 for texts and file-system paths.
#include <cstdint>
#include <string>

#include "platform/linux/native.h"
#include "platform/platform.h"

namespace salvor::platform {

namespace {

// Stands in for invalid input when no escaping is asked for.
constexpr char16_t kReplacement = 0xFFFD;
// Invalid bytes of a native path ride in lone low surrogates, one per byte.
constexpr char16_t kEscapeBase = 0xDC00;

// Expects cp at most 0x10FFFF. For example, U+00E9 gives 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when invalid.
size_t DecodeOne(std::string_view text, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  size_t len = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    cp = b0 & 0x1F;
    len = 2;
  } else if ((b0 & 0xF0) == 0xE0) {
    cp = b0 & 0x0F;
    len = 3;
  } else if ((b0 & 0xF8) == 0xF0) {
    cp = b0 & 0x07;
    len = 4;
  } else {
    return 0;
  }
  // Checked before reading continuation bytes, so a truncated sequence at the end is invalid
  // rather than read past the text.
  if (len > text.size() - i) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin rejects overlong forms: 0xC0 0x80 decodes to 0, below 0x80, so it is invalid. Surrogate
  // values are rejected as well.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendUtf16(std::u16string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    // A supplementary code point becomes a pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D
    // 0xDE00.
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

std::u16string Decode(std::string_view text, bool escape_invalid) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    const size_t len = DecodeOne(text, i, cp);
    if (len == 0) {
      // Bytes below 0x80 always decode, so escapes fall in U+DC80..U+DCFF. Advancing one byte lets
      // decoding resynchronise at the next one.
      out.push_back(escape_invalid
                        ? static_cast<char16_t>(kEscapeBase + static_cast<uint8_t>(text[i]))
                        : kReplacement);
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += len;
  }
  return out;
}

std::string Encode(std::u16string_view text, bool unescape) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (unescape && cp >= kEscapeBase + 0x80 && cp <= kEscapeBase + 0xFF) {
      out.push_back(static_cast<char>(cp - kEscapeBase));
      continue;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // It is then written as the three UTF-8 bytes of U+FFFD.
      cp = kReplacement;  // a lone surrogate
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace

std::u16string DecodeUtf8(std::string_view text) {
  return Decode(text, false);
}
std::string EncodeUtf8(std::u16string_view text) {
  return Encode(text, false);
}

std::string ToNativePath(std::u16string_view path) {
  return Encode(path, true);
}
std::u16string FromNativePath(std::string_view path) {
  return Decode(path, true);
}

namespace native {

std::optional<std::string> PathArg(std::u16string_view path) {
  // A native path ends at its first NUL, so such a path could name something other than what was
  // asked.
  if (path.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  return ToNativePath(path);
}

}  // namespace native

}  // namespace salvor::platform
