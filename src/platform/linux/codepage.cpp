// Windows code pages through glibc iconv.
#include <errno.h>
#include <iconv.h>

#include <map>
#include <memory>
#include <mutex>

#include "platform/platform.h"

namespace salvor::platform {

namespace {

// iconv's name for each Windows code page number we know.
const char* IconvName(uint32_t code_page) {
  switch (code_page) {
    case 437:
      return "CP437";
    case 737:
      return "CP737";
    case 775:
      return "CP775";
    case 850:
      return "CP850";
    case 852:
      return "CP852";
    case 855:
      return "CP855";
    case 857:
      return "CP857";
    case 858:
      return "CP858";
    case 860:
      return "CP860";
    case 861:
      return "CP861";
    case 862:
      return "CP862";
    case 863:
      return "CP863";
    case 864:
      return "CP864";
    case 865:
      return "CP865";
    case 866:
      return "CP866";
    case 869:
      return "CP869";
    case 874:
      return "CP874";
    case 932:
      return "CP932";
    case 936:
      return "CP936";
    case 949:
      return "CP949";
    case 950:
      return "CP950";
    case 1250:
      return "CP1250";
    case 1251:
      return "CP1251";
    case 1252:
      return "CP1252";
    case 1253:
      return "CP1253";
    case 1254:
      return "CP1254";
    case 1255:
      return "CP1255";
    case 1256:
      return "CP1256";
    case 1257:
      return "CP1257";
    case 1258:
      return "CP1258";
    case 1361:
      return "CP1361";
    case 10000:
      return "MACINTOSH";
    case 10007:
      return "MAC-CYRILLIC";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 28591:
      return "ISO-8859-1";
    case 28592:
      return "ISO-8859-2";
    case 28593:
      return "ISO-8859-3";
    case 28594:
      return "ISO-8859-4";
    case 28595:
      return "ISO-8859-5";
    case 28596:
      return "ISO-8859-6";
    case 28597:
      return "ISO-8859-7";
    case 28598:
      return "ISO-8859-8";
    case 28599:
      return "ISO-8859-9";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    case 65001:
      return "UTF-8";
    default:
      return nullptr;
  }
}

// UTF-16 in the machine's order without a byte-order mark; char16_t is little-endian here.
constexpr const char* kWide = "UTF-16LE";
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the wide side is UTF-16LE");

// One open conversion; an iconv handle carries shift state, so each use takes the lock.
struct Converter {
  std::mutex lock;
  iconv_t handle = reinterpret_cast<iconv_t>(-1);
  ~Converter() {
    if (handle != reinterpret_cast<iconv_t>(-1)) ::iconv_close(handle);
  }
};

// Handles are opened once per code page and direction and kept for the process's life.
Converter* GetConverter(uint32_t code_page, bool decode) {
  static std::mutex cache_lock;
  static std::map<std::pair<uint32_t, bool>, std::unique_ptr<Converter>> cache;
  const char* name = IconvName(code_page);
  if (!name) return nullptr;
  std::lock_guard<std::mutex> guard(cache_lock);
  auto& slot = cache[{code_page, decode}];
  if (!slot) {
    auto converter = std::make_unique<Converter>();
    converter->handle = decode ? ::iconv_open(kWide, name) : ::iconv_open(name, kWide);
    if (converter->handle == reinterpret_cast<iconv_t>(-1)) return nullptr;
    slot = std::move(converter);
  }
  return slot.get();
}

// Runs the conversion over `in`; `on_invalid` is called with the unconvertible input
// position and returns how many input bytes to skip after writing its replacement.
template <typename OnInvalid>
std::string Convert(Converter& c, const char* in, size_t in_size, OnInvalid on_invalid) {
  std::lock_guard<std::mutex> guard(c.lock);
  ::iconv(c.handle, nullptr, nullptr, nullptr, nullptr);  // forget any earlier shift state
  std::string out;
  char chunk[1024];
  char* src = const_cast<char*>(in);
  size_t left = in_size;
  while (left > 0) {
    char* dst = chunk;
    size_t room = sizeof chunk;
    const size_t r = ::iconv(c.handle, &src, &left, &dst, &room);
    out.append(chunk, static_cast<size_t>(dst - chunk));
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ (invalid or unencodable) or EINVAL (cut short at the end).
    const size_t skip = std::min(left, on_invalid(out, src, left, errno == EINVAL));
    src += skip;
    left -= skip;
    ::iconv(c.handle, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a final shift sequence, if the target has one.
  char* dst = chunk;
  size_t room = sizeof chunk;
  ::iconv(c.handle, nullptr, nullptr, &dst, &room);
  out.append(chunk, static_cast<size_t>(dst - chunk));
  return out;
}

}  // namespace

bool CodePageSupported(uint32_t code_page) {
  return GetConverter(code_page, true) != nullptr;
}

std::u16string DecodeCodePage(uint32_t code_page, std::string_view bytes) {
  Converter* c = GetConverter(code_page, true);
  if (!c) return std::u16string(bytes.size(), u'\xFFFD');
  const std::string wide = Convert(*c, bytes.data(), bytes.size(),
                                   [](std::string& out, const char*, size_t left, bool cut) {
                                     out.append("\xFD\xFF", 2);  // U+FFFD, little-endian
                                     // A sequence cut short by the end of the input is one bad
                                     // character.
                                     return cut ? left : size_t{1};
                                   });
  std::u16string out(wide.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<uint8_t>(wide[2 * i]) |
                                   (static_cast<uint8_t>(wide[2 * i + 1]) << 8));
  }
  return out;
}

std::string EncodeCodePage(uint32_t code_page, std::u16string_view text) {
  Converter* c = GetConverter(code_page, false);
  if (!c) return std::string(text.size(), '_');
  std::string wide(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    wide[2 * i] = static_cast<char>(text[i] & 0xFF);
    wide[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return Convert(
      *c, wide.data(), wide.size(), [](std::string& out, const char* at, size_t left, bool) {
        out.push_back('_');
        // A valid surrogate pair is one character and takes one '_'.
        if (left >= 4) {
          const unsigned hi = static_cast<uint8_t>(at[0]) | (static_cast<uint8_t>(at[1]) << 8);
          const unsigned lo = static_cast<uint8_t>(at[2]) | (static_cast<uint8_t>(at[3]) << 8);
          if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) return size_t{4};
        }
        return size_t{2};
      });
}

}  // namespace salvor::platform
