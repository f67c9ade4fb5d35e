// Safe, repaired, shortened and numbered names for recovered files and folders.
#include "recover/output_names.h"

#include <random>

namespace salvor {

namespace {

bool IsHigh(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLow(char16_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Length in UTF-16 units of the character starting at `i`.
size_t CharLength(std::u16string_view s, size_t i) {
  // A high surrogate without a following low one, or at the very end, counts as a single unit.
  return IsHigh(s[i]) && i + 1 < s.size() && IsLow(s[i + 1]) ? 2 : 1;
}

size_t CharBytes(std::u16string_view s, size_t i) {
  const char16_t c = s[i];
  // Byte counts follow UTF-8: U+00E9 takes 2, U+4E2D takes 3 and a surrogate pair takes 4. A lone
  // surrogate is counted as 3.
  if (CharLength(s, i) == 2) return 4;
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  return 3;
}

// The longest prefix of `s` of at most `bytes` bytes that ends at a character boundary.
std::u16string_view PrefixWithin(std::u16string_view s, size_t bytes) {
  size_t used = 0, i = 0;
  while (i < s.size()) {
    const size_t b = CharBytes(s, i);
    // Stops at the first character that does not fit, so a surrogate pair is not split. "aé"
    // within 2 bytes gives "a".
    if (used + b > bytes) break;
    used += b;
    i += CharLength(s, i);
  }
  return s.substr(0, i);
}

// Where the extension starts (its "."), or npos: a last "." after a non-empty stem with at
// most 32 bytes behind it.
size_t ExtensionStart(std::u16string_view name) {
  const size_t dot = name.rfind(u'.');
  // A dot at position 0 marks a hidden name, not an extension, so ".profile" has none.
  if (dot == std::u16string_view::npos || dot == 0) return std::u16string_view::npos;
  // The 33 is the dot plus the 32 bytes allowed behind it.
  if (NameBytes(name.substr(dot)) > 33) return std::u16string_view::npos;
  return dot;
}

char16_t RandomDigit() {
  // Each thread has its own engine, seeded once, so calls from several threads share no generator
  // state.
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<char16_t>(u'0' + std::uniform_int_distribution<int>(0, 9)(engine));
}

}  // namespace

size_t NameBytes(std::u16string_view name) {
  size_t bytes = 0;
  for (size_t i = 0; i < name.size(); i += CharLength(name, i)) bytes += CharBytes(name, i);
  return bytes;
}

std::u16string ShortenName(std::u16string_view name, uint32_t maxBytes) {
  if (NameBytes(name) <= maxBytes) return std::u16string(name);
  const size_t dot = ExtensionStart(name);
  // When the extension alone fills the limit, the whole name is cut, extension included.
  if (dot == std::u16string_view::npos || NameBytes(name.substr(dot)) >= maxBytes)
    return std::u16string(PrefixWithin(name, maxBytes));
  const std::u16string_view ext = name.substr(dot);
  // Here the extension is shorter than maxBytes, so the subtraction stays positive. A 300-byte
  // "x…x.jpg" at 255 keeps 251 bytes of stem plus ".jpg".
  std::u16string out(PrefixWithin(name.substr(0, dot), maxBytes - NameBytes(ext)));
  out += ext;
  return out;
}

std::u16string SafeComponent(std::u16string_view name, uint32_t maxBytes) {
  std::u16string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c == u':') {
      out.push_back(u' ');
    } else if (c == u'/' || c == 0) {
      out.push_back(u'_');
    } else if (IsHigh(c) && i + 1 < name.size() && IsLow(name[i + 1])) {
      out.push_back(c);
      out.push_back(name[++i]);
    } else if (IsHigh(c) || IsLow(c)) {
      out.push_back(u'_');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the cleaned form before shortening, so a name that is only a NUL becomes "_".
  if (out.empty() || out == u".") return u"_";
  if (out == u"..") return u"__";
  // A limit of 0 is treated as 1, which gives ShortenName room for one byte.
  out = ShortenName(out, maxBytes == 0 ? 1 : maxBytes);
  // Shortening can leave only dots behind when the limit is tiny.
  if (out.empty() || out == u"." || out == u"..") return u"_";
  return out;
}

std::u16string RepairComponent(std::u16string_view name, uint32_t maxBytes) {
  std::u16string out;
  out.reserve(name.size());
  // Steps one character at a time and tests its first unit. A surrogate pair (first unit at least
  // 0x80 and outside the CJK range) therefore becomes a single digit.
  for (size_t i = 0; i < name.size(); i += CharLength(name, i)) {
    const char16_t c = name[i];
    const bool bad = c == u'"' || c == u'*' || c == u'/' || c == u':' || c == u'<' || c == u'>' ||
                     c == u'?' || c == u'\\' || c == u'|' || c < 0x20 || c == 0x7F ||
                     (c >= 0x80 && (c < 0x4E00 || c > 0x9FA5));
    if (bad)
      out.push_back(RandomDigit());
    else
      out.push_back(c);
  }
  // "/", ":" and NUL are already digits at this point, so SafeComponent deals only with emptiness,
  // dot names and length.
  return SafeComponent(out, maxBytes);
}

std::u16string NumberedName(std::u16string_view name, uint32_t n, uint32_t maxBytes) {
  // n = 0 adds no suffix; only the numbered forms do.
  if (n == 0) return ShortenName(name, maxBytes);
  std::u16string suffix = u" (";
  for (char c : std::to_string(n)) suffix.push_back(static_cast<char16_t>(c));
  suffix += u")";
  // The split uses the last dot, not ExtensionStart: "a.b.c" numbered 1 gives "a.b (1).c".
  const size_t dot = name.rfind(u'.');
  const std::u16string_view stem = dot == std::u16string_view::npos ? name : name.substr(0, dot);
  const std::u16string_view ext =
      dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot);
  // The stem gives way first, then the extension, so the number always survives.
  const size_t fixed = NameBytes(suffix);
  std::u16string tail(ext);
  if (fixed + NameBytes(tail) > maxBytes)
    tail = std::u16string(PrefixWithin(ext, maxBytes > fixed ? maxBytes - fixed : 0));
  // Example: "abcdefgh.txt", n = 1, limit 10. The suffix " (1)" is 4 bytes and ".txt" is 4, so
  // room is 2 and the result is "ab (1).txt".
  const size_t room = maxBytes > fixed + NameBytes(tail) ? maxBytes - fixed - NameBytes(tail) : 0;
  std::u16string out(PrefixWithin(stem, room));
  out += suffix;
  out += tail;
  return out;
}

}  // namespace salvor
