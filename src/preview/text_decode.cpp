/*
 * Decides whether a found file's bytes are text, and decodes them. DecodePlainText chooses the
 * encoding from a byte-order mark, then from a strict UTF-8 check, and otherwise passes the bytes
 * to the platform's code-page decoder. PassesTextTest and ShortUtf16Text are separate yes/no tests
 * that share only the local helpers. ShortUtf16Text decodes little-endian UTF-16 with Utf16Units
 * and judges each unit with PrintableUnit. No state is kept between calls.
 */
#include "preview/text_decode.h"

#include <algorithm>
#include <string_view>

#include "platform/platform.h"

namespace salvor::preview {

namespace {

constexpr size_t kTextTestWindow = 1024;
constexpr size_t kShortUtf16Min = 3;
constexpr size_t kShortUtf16Max = 1279;

std::string_view AsChars(Bytes data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

std::u16string Utf16Units(Bytes data, bool big_endian) {
  std::u16string out;
  out.reserve(data.size() / 2);
  // A trailing odd byte has no partner and is dropped, so five bytes give two units.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const uint16_t unit = big_endian ? static_cast<uint16_t>(data[i] << 8 | data[i + 1])
                                     : static_cast<uint16_t>(data[i] | data[i + 1] << 8);
    out.push_back(static_cast<char16_t>(unit));
  }
  return out;
}

// Units that ShortUtf16Text counts as printable. C0 and C1 controls other than TAB, CR and LF,
// DEL, surrogate halves and U+FFFE/U+FFFF do not count.
bool PrintableUnit(char16_t unit) {
  if (unit == u'\t' || unit == u'\r' || unit == u'\n') return true;
  if (unit >= 0x20 && unit <= 0x7E) return true;
  return (unit >= 0xA0 && unit < 0xD800) || (unit >= 0xE000 && unit <= 0xFFFD);
}

}  // namespace

bool IsValidUtf8(Bytes data) {
  size_t i = 0;
  while (i < data.size()) {
    const uint8_t lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t value = 0, minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // Too few bytes are left for the continuation bytes the lead promises. E2 82 at the end leaves
    // 2 bytes for an extra of 2 and fails.
    if (data.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t next = data[i + k];
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, which is below 0x80, and is refused.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::u16string DecodePlainText(Bytes data, uint32_t code_page) {
  if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
    return platform::DecodeUtf8(AsChars(data.subspan(3)));
  if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE)
    return Utf16Units(data.subspan(2), false);
  if (data.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF)
    return Utf16Units(data.subspan(2), true);
  if (IsValidUtf8(data)) return platform::DecodeUtf8(AsChars(data));
  return platform::DecodeCodePage(code_page, AsChars(data));
}

bool PassesTextTest(Bytes data) {
  const size_t window = std::min(data.size(), kTextTestWindow);
  for (size_t i = 0; i < window; ++i) {
    const uint8_t byte = data[i];
    if ((byte >= 0x20 && byte <= 0x7E) || byte == '\r' || byte == '\n' || byte == '\t') continue;
    // A non-text byte in the last position of the window has no partner, so the test fails.
    if (i + 1 >= window) return false;
    // The first byte is the low half. B0 A1 gives 0xA1B0 and passes; 80 41 gives 0x4180 and fails.
    const uint16_t pair = static_cast<uint16_t>(byte | data[i + 1] << 8);
    if (pair < 0xA1A1 || pair > 0xFEFE) return false;
    ++i;  // the pair counts as one character
  }
  return true;
}

std::optional<std::u16string> ShortUtf16Text(Bytes data) {
  if (data.size() < kShortUtf16Min || data.size() > kShortUtf16Max) return std::nullopt;
  if (data[0] != 0xFF || data[1] != 0xFE) return std::nullopt;
  std::u16string text = Utf16Units(data.subspan(2), false);
  // Three bytes leave one byte after the mark, which Utf16Units drops, so such input returns
  // nothing here.
  if (text.empty()) return std::nullopt;
  const size_t odd = static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char16_t u) { return !PrintableUnit(u); }));
  // At most one unit in twenty may be unprintable. With 40 units, 2 odd ones pass (40 ≤ 40); 3
  // give 60 > 40 and fail.
  if (odd * 20 > text.size()) return std::nullopt;
  return text;
}

}  // namespace salvor::preview
