/*
 * Checks UTF-8 and UTF-16 conversion both ways, including a character outside the basic plane that
 * needs a surrogate pair. Malformed UTF-8 yields one replacement character per rejected byte, and
 * a lone surrogate in UTF-16 is written out as the replacement character.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace salvor {
namespace {

TEST(Strings, Utf8RoundTripsEveryPlane) {
  const std::string text = "abc \xc3\xa9 \xe7\x85\xa7 \xf0\x9f\x93\xb7";  // é 照 📷
  const std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide, u"abc é 照 📷");
  EXPECT_EQ(Utf16ToUtf8(wide), text);
}

TEST(Strings, InvalidInputBecomesReplacementCharacters) {
  struct Case {
    std::string input;
    std::u16string expected;
  };
  const Case cases[] = {
      {"\xff", u"\uFFFD"},                  // not a lead byte
      {"a\xc3", u"a\uFFFD"},                // truncated sequence
      {"\xc0\xaf", u"\uFFFD\uFFFD"},        // overlong '/'
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.input), c.expected);
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t{0xD800})), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace salvor
