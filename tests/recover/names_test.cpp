// Names from scanned disks turned into safe, repaired, shortened and numbered names.
#include "recover/output_names.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"

namespace salvor {
namespace {

bool AllDigitsOrKept(std::u16string_view repaired, std::u16string_view original,
                     std::u16string_view kept) {
  if (repaired.size() != original.size()) return false;
  for (size_t i = 0; i < original.size(); ++i) {
    const bool keep = kept.find(original[i]) != std::u16string_view::npos;
    if (keep ? repaired[i] != original[i] : (repaired[i] < u'0' || repaired[i] > u'9'))
      return false;
  }
  return true;
}

TEST(OutputNamesTest, SafeComponentNeverLeavesTheFolder) {
  const struct {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"report.docx", u"report.docx"},
      {u"..", u"__"},
      {u".", u"_"},
      {u"", u"_"},
      {u"a/b", u"a_b"},
      {u"../../etc/passwd", u".._.._etc_passwd"},
      {std::u16string(u"a\0b", 3), u"a_b"},
      {u"a:b", u"a b"},  // the colon repair
      {u"file.txt:stream", u"file.txt stream"},
      {u"a|b", u"a|b"},  // Linux takes a bar; repaired only when refused
      {u"\u7167\u7247.jpg", u"\u7167\u7247.jpg"},
      {std::u16string(u"x\xD800y"), u"x_y"},   // an unpaired surrogate
      {u"\U0001F600.png", u"\U0001F600.png"},  // a pair is one character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeComponent(c.in), c.out) << Utf16ToUtf8(c.in);
    EXPECT_EQ(SafeComponent(c.in).find(u'/'), std::u16string::npos);
  }
}

TEST(OutputNamesTest, LongNamesAreShortenedKeepingTheExtension) {
  const std::u16string long_name = std::u16string(4000, u'a') + u".pdf";
  const std::u16string safe = SafeComponent(long_name);
  EXPECT_EQ(NameBytes(safe), 255u);
  EXPECT_EQ(safe.substr(safe.size() - 4), u".pdf");

  // Three-byte characters are never cut in half.
  const std::u16string cjk = std::u16string(200, u'\u7167') + u".jpg";
  const std::u16string short_cjk = SafeComponent(cjk);
  EXPECT_LE(NameBytes(short_cjk), 255u);
  EXPECT_EQ(NameBytes(short_cjk), 83u * 3 + 4);
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(short_cjk)), short_cjk);

  // An "extension" too long to be one is cut like the rest.
  const std::u16string dotted = u"a." + std::u16string(300, u'b');
  EXPECT_EQ(NameBytes(SafeComponent(dotted)), 255u);
  EXPECT_EQ(SafeComponent(dotted).substr(0, 2), u"a.");
}

TEST(OutputNamesTest, RepairReplacesWhatFileSystemsRefuseByDigits) {
  const std::u16string names[] = {u"a|b", u"a:b?c", u"x\"*<>\\y", u"R\u00e9sum\u00e9.txt",
                                  u"tab\there"};
  for (const auto& name : names) {
    const std::u16string repaired = RepairComponent(name);
    EXPECT_TRUE(AllDigitsOrKept(repaired, name, u"abcxyRsumtherTXT.e")) << Utf16ToUtf8(repaired);
  }
  // The CJK range is kept as the file systems of its users take it.
  EXPECT_EQ(RepairComponent(u"\u7167\u7247.jpg"), u"\u7167\u7247.jpg");
  // A surrogate pair becomes a single digit.
  EXPECT_EQ(RepairComponent(u"\U0001F600").size(), 1u);
  EXPECT_EQ(RepairComponent(u".."), u"__");
}

TEST(OutputNamesTest, ClashNamesAreNumberedBeforeTheLastDot) {
  EXPECT_EQ(NumberedName(u"a.txt", 0), u"a.txt");
  EXPECT_EQ(NumberedName(u"a.txt", 2), u"a (2).txt");
  EXPECT_EQ(NumberedName(u"README", 1), u"README (1)");
  EXPECT_EQ(NumberedName(u"archive.tar.gz", 1023), u"archive.tar (1023).gz");
  EXPECT_EQ(NumberedName(u"a.txt", 1024), u"a (1024).txt");
  // The number survives shortening; the stem gives way.
  const std::u16string long_name = std::u16string(255, u'n');
  const std::u16string numbered = NumberedName(long_name, 7);
  EXPECT_EQ(NameBytes(numbered), 255u);
  EXPECT_EQ(numbered.substr(numbered.size() - 4), u" (7)");
  EXPECT_EQ(NumberedName(std::u16string(251, u'n') + u".jpg", 12).substr(251 - 5), u" (12).jpg");
}

}  // namespace
}  // namespace salvor
