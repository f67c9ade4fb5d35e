#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace salvor::platform {
namespace {

struct CodePageCase {
  uint32_t code_page;
  std::string bytes;
  std::u16string text;
};

TEST(CodePage, RoundTripsTextOfEachCodePage) {
  const CodePageCase cases[] = {
      {1252, "caf\xE9", u"café"},
      {1252, "\x80 5", u"€ 5"},
      {936, "\xD5\xD5\xC6\xAC", u"照片"},
      {866, "\x8F\xE0\xA8\xA2\xA5\xE2", u"Привет"},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", u"Привет"},
      {932, "\x83\x65\x83\x58\x83\x67", u"テスト"},
      {437, "\x81" "ber", u"über"},
      {65001, "\xE7\x85\xA7\xE7\x89\x87", u"照片"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_page);
    EXPECT_TRUE(CodePageSupported(c.code_page));
    EXPECT_EQ(DecodeCodePage(c.code_page, c.bytes), c.text);
    EXPECT_EQ(EncodeCodePage(c.code_page, c.text), c.bytes);
  }
}

TEST(CodePage, InvalidBytesBecomeReplacementAndUnencodableBecomeUnderscore) {
  // 0x81 is unassigned in 1252; a GBK lead byte followed by a control byte, or cut off at
  // the end, is one bad character and the byte after it still decodes.
  EXPECT_EQ(DecodeCodePage(1252, "a\x81z"), u"a\xFFFDz");
  EXPECT_EQ(DecodeCodePage(936, "\xD5\x01x"), u"\xFFFD\x01x");
  EXPECT_EQ(DecodeCodePage(936, "ab\xD5"), u"ab\xFFFD");
  EXPECT_EQ(DecodeCodePage(65001, "\xC0\xAF!"), u"\xFFFD\xFFFD!");

  EXPECT_EQ(EncodeCodePage(1252, u"a照b"), "a_b");
  EXPECT_EQ(EncodeCodePage(866, u"x😀y"), "x_y");  // a surrogate pair is one character
  EXPECT_EQ(EncodeCodePage(936,
                           u"a\xD800"
                           u"b"),
            "a_b");  // a lone surrogate
  EXPECT_EQ(EncodeCodePage(936, u"a\xD800"), "a_");
}

TEST(CodePage, UnknownCodePageIsReportedAndNeverMisdecoded) {
  EXPECT_FALSE(CodePageSupported(12345));
  EXPECT_EQ(DecodeCodePage(12345, "ab"), u"\xFFFD\xFFFD");
  EXPECT_EQ(EncodeCodePage(12345, u"ab"), "__");
}

TEST(Utf8, InvalidSequencesBecomeReplacement) {
  EXPECT_EQ(DecodeUtf8("a\xE2\x82"), u"a\xFFFD\xFFFD");          // truncated
  EXPECT_EQ(DecodeUtf8("\xED\xA0\x80"), u"\xFFFD\xFFFD\xFFFD");  // an encoded surrogate
  EXPECT_EQ(DecodeUtf8("\xF0\x9F\x98\x80"), u"😀");
  EXPECT_EQ(EncodeUtf8(u"x\xDC00y"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(EncodeUtf8(u"😀"), "\xF0\x9F\x98\x80");
}

TEST(NativePath, ArbitraryBytesSurviveTheRoundTrip) {
  const std::string names[] = {"/tmp/plain", "/tmp/\xE7\x85\xA7\xE7\x89\x87.jpg",
                               "/tmp/latin1-\xE9t\xE9", "/tmp/\xFF\xFE\x80", "/tmp/\xED\xB2\x80"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ToNativePath(FromNativePath(name)), name);
  }
  EXPECT_EQ(FromNativePath("/tmp/\xE7\x85\xA7"), u"/tmp/照");
  // Shown as text, an escaped byte is a replacement character, never the raw byte.
  EXPECT_EQ(EncodeUtf8(FromNativePath("a\xE9")), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace salvor::platform
