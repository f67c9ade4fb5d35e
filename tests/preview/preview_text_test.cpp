// The hexadecimal dump, text decoding, the type groups and the packets a preview builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "preview/hex_dump.h"
#include "preview/preview_packet.h"
#include "preview/text_decode.h"

namespace salvor::preview {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::vector<uint8_t> Ascii(std::string_view text) {
  return {text.begin(), text.end()};
}

// Splits on CR LF and keeps the piece after the last one, even when it is empty: "a\r\nb" gives
// {"a", "b"}, and "h\r\n" gives {"h", ""}.
std::vector<std::u16string> Lines(const std::u16string& dump) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = dump.find(u"\r\n", start);
    // When no CR LF is left, passing npos as the length takes the rest of the string.
    lines.push_back(dump.substr(start, end == std::u16string::npos ? end : end - start));
    if (end == std::u16string::npos) break;
    start = end + 2;
  }
  return lines;
}

TEST(HexDump, SeventeenBytesGiveTwoDataLinesTheLastWithoutLineEnd) {
  std::vector<uint8_t> data(17, 0x41);
  data[1] = 0x00;
  data[15] = 0x7F;
  data[16] = 0x20;
  const std::u16string dump = MakeHexDump(data);
  const auto lines = Lines(dump);
  // Three lines: the header and two data lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            u"Offset  0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F                     ");
  EXPECT_EQ(dump.substr(0, 78).size(), 78u);
  // The header is 76 characters followed by CR LF, 78 in all.
  EXPECT_EQ(dump.substr(76, 2), u"\r\n");
  // Six offset digits, then eight " XX" bytes, an extra space, eight more (55 characters), five
  // spaces to reach column 60, and 16 characters in which 0x00 and 0x7F show as dots: 76 in all.
  EXPECT_EQ(lines[1], u"000000 41 00 41 41 41 41 41 41  41 41 41 41 41 41 41 7F" +
                          std::u16string(5, u' ') + u"A." + std::u16string(13, u'A') + u".");
  EXPECT_EQ(lines[1].size(), 76u);
  // Offset 16, one byte (a space shown as itself), padded to the line's width.
  EXPECT_EQ(lines[2], u"000010 20" + std::u16string(51, u' ') + u" " + std::u16string(15, u' '));
  // Two lines of 78 plus a last line of 76 give 232.
  EXPECT_EQ(dump.size(), 78u * 2 + 76u);
}

TEST(HexDump, ByteValuesAndLimits) {
  struct Case {
    std::vector<uint8_t> data;
    size_t lines;  // data lines
    size_t size;
  };
  // The large case has 0x4000 / 16 = 0x400 data lines; the 100 bytes past 16 KiB are dropped.
  const Case cases[] = {
      {{}, 0, 78},                                // the header alone
      {std::vector<uint8_t>(16, 0), 1, 78 + 76},  // a full last line has no CR LF either
      {std::vector<uint8_t>(32, 0), 2, 78 * 2 + 76},
      // At most 16 KiB are shown.
      {std::vector<uint8_t>(0x4000 + 100, 0xFF), 0x400, 78 * 0x400 + 76},
  };
  for (const Case& c : cases) {
    const std::u16string dump = MakeHexDump(c.data);
    EXPECT_EQ(dump.size(), c.size) << c.data.size();
    // Without data the header's CR LF ends the dump.
    EXPECT_EQ(Lines(dump).size(), c.lines == 0 ? 2 : c.lines + 1) << c.data.size();
  }
  const auto lines =
      Lines(MakeHexDump(Bytes({0x41, 0x00, 0x9F, 0xFF, 0x7E, 0x0A, 0x30, 0x31, 0x32})));
  // Nine bytes: the ninth, 0x32, follows the double space after the eighth.
  EXPECT_EQ(lines[1].substr(0, 34), u"000000 41 00 9F FF 7E 0A 30 31  32");
  // Here 0x00, 0x9F, 0xFF and 0x0A become dots, while 0x7E shows as a tilde.
  EXPECT_EQ(lines[1].substr(60, 9), u"A...~.012");
  // Offsets run on in upper-case hex.
  const auto long_lines = Lines(MakeHexDump(std::vector<uint8_t>(0x4000, 0xAB)));
  // The last line starts at 0x4000 - 16 = 0x3FF0.
  EXPECT_EQ(long_lines.back().substr(0, 6), u"003FF0");
  EXPECT_EQ(long_lines[0xAC].substr(0, 6), u"000AB0");
}

TEST(TextDecode, ByteOrderMarksUtf8AndCodePages) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t code_page;
    std::u16string text;
  };
  // A byte order mark wins over the code page (1252 is passed but the text is decoded as Unicode),
  // and valid UTF-8 without a mark wins over 936. After a UTF-16 mark, a trailing odd byte is
  // dropped.
  const Case cases[] = {
      {"UTF-8 mark", Bytes({0xEF, 0xBB, 0xBF, 0xE4, 0xB8, 0xAD, 'a'}), 1252, u"\u4E2Da"},
      {"UTF-16LE mark", Bytes({0xFF, 0xFE, 0x2D, 0x4E, 'a', 0}), 1252, u"\u4E2Da"},
      {"UTF-16BE mark", Bytes({0xFE, 0xFF, 0x4E, 0x2D, 0, 'a'}), 1252, u"\u4E2Da"},
      {"UTF-8 without mark", Bytes({0xE4, 0xB8, 0xAD, 0xE6, 0x96, 0x87}), 936, u"\u4E2D\u6587"},
      {"GBK", Bytes({0xD6, 0xD0, 0xCE, 0xC4, 'x'}), 936, u"\u4E2D\u6587x"},
      {"Big5", Bytes({0xA4, 0xA4, 0xA4, 0xE5}), 950, u"\u4E2D\u6587"},
      {"CP1252", Bytes({'c', 'a', 'f', 0xE9}), 1252, u"caf\u00E9"},
      {"odd UTF-16 byte dropped", Bytes({0xFF, 0xFE, 'a', 0, 'b'}), 1252, u"a"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodePlainText(c.data, c.code_page), c.text) << c.what;
}

TEST(TextDecode, Utf8Validity) {
  EXPECT_TRUE(IsValidUtf8(Ascii("plain")));
  EXPECT_TRUE(IsValidUtf8(Bytes({0xF0, 0x9F, 0x98, 0x80})));
  // The bad inputs are an overlong form, an encoded surrogate, a value above U+10FFFF, a cut
  // sequence, a lone continuation byte and a GBK pair.
  for (const auto& bad :
       {Bytes({0xC0, 0xAF}), Bytes({0xED, 0xA0, 0x80}), Bytes({0xF4, 0x90, 0x80, 0x80}),
        Bytes({0xE4, 0xB8}), Bytes({0x80}), Bytes({0xD6, 0xD0})})
    EXPECT_FALSE(IsValidUtf8(bad)) << bad.size();
}

TEST(TextDecode, TextTestAndShortUtf16) {
  // CR, LF and tab pass the text test, but a NUL byte does not.
  EXPECT_TRUE(PassesTextTest(Ascii("line one\r\n\tline two")));
  EXPECT_TRUE(PassesTextTest(Bytes({0xD6, 0xD0, 0xCE, 0xC4, 'a'})));  // GBK pairs
  EXPECT_FALSE(PassesTextTest(Bytes({'a', 0x00, 'b'})));
  EXPECT_FALSE(PassesTextTest(Bytes({'a', 0xA1})));   // a pair cut off
  EXPECT_FALSE(PassesTextTest(Bytes({0xA1, 0x20})));  // 0x20A1 is below the range
  // Only the first 1,024 bytes are looked at.
  std::vector<uint8_t> late(1100, 'a');
  // The NUL at 1050 lies past the first 1,024 bytes, so it is not seen.
  late[1050] = 0;
  EXPECT_TRUE(PassesTextTest(late));

  EXPECT_EQ(ShortUtf16Text(Bytes({0xFF, 0xFE, 'h', 0, 'i', 0})), u"hi");
  EXPECT_FALSE(ShortUtf16Text(Bytes({0xFF, 0xFE})));  // too short
  EXPECT_FALSE(ShortUtf16Text(Bytes({0xFE, 0xFF, 0, 'h'})));
  std::vector<uint8_t> noisy = {0xFF, 0xFE};
  // A mark followed by ten U+0001 control characters is refused even though it decodes.
  for (int i = 0; i < 10; ++i) noisy.insert(noisy.end(), {1, 0});
  EXPECT_FALSE(ShortUtf16Text(noisy));
  std::vector<uint8_t> big(1280, 'a');
  big[0] = 0xFF, big[1] = 0xFE;
  // A mark and 1,278 bytes of 'a' are also refused.
  EXPECT_FALSE(ShortUtf16Text(big));
}

TEST(PreviewPacket, ViewChosenByTypeAndContent) {
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> data;
    bool whole;
    uint8_t view;
    std::u16string text;
  };
  const std::vector<uint8_t> binary = Bytes({0x00, 0x01, 0x02, 0x03, 0xFF});
  // A picture type passes through as the view kind (46 gives 46) with no text; whole set to false
  // forces the hex dump even for a text type.
  const Case cases[] = {
      {"picture", 46, binary, true, 46, u""},
      {"plain text in UTF-8", kTypeText, Bytes({0xE4, 0xB8, 0xAD}), true, kViewText, u"\u4E2D"},
      {"plain text in the code page", kTypeText, Bytes({0xD6, 0xD0}), true, kViewText, u"\u4E2D"},
      {"unknown data passing the text test", 200, Bytes({0xD6, 0xD0, 'a'}), true, kViewText,
       u"\u4E2Da"},
      {"short UTF-16", 200, Bytes({0xFF, 0xFE, 'o', 0, 'k', 0}), true, kViewText, u"ok"},
      {"binary", 200, binary, true, kViewHexDump, u""},
      {"only dumped", kTypeText, Ascii("text"), false, kViewHexDump, u""},
  };
  for (const Case& c : cases) {
    const PreviewPacket packet = BuildPreviewPacket(c.type, c.data, c.whole, 936);
    EXPECT_EQ(packet.view_kind, c.view) << c.what;
    EXPECT_EQ(packet.text, c.text) << c.what;
    // The raw data is carried in every packet, whatever view is chosen.
    EXPECT_EQ(packet.data, c.data) << c.what;  // the window dumps the data too
  }
  // Unknown data above 0x1FFFF bytes is not taken for code-page text.
  EXPECT_EQ(BuildPreviewPacket(200, std::vector<uint8_t>(0x20000, 'a'), true, 936).view_kind,
            kViewHexDump);
  // 0x1FFFF bytes is the largest size of unknown data still taken for code-page text.
  EXPECT_EQ(BuildPreviewPacket(200, std::vector<uint8_t>(0x1FFFF, 'a'), true, 936).view_kind,
            kViewText);
}

TEST(PreviewPacket, SerializesAndRefusesDamagedPackets) {
  PreviewPacket packet = TextPacket(u"\u4E2Dx");
  packet.data = Bytes({1, 2, 3});
  const auto bytes = packet.Serialize();
  // Layout: a view-kind byte, a 4-byte little-endian data length (3), a 4-byte text length in
  // bytes (4 for two UTF-16 units), the data, then the text as UTF-16LE.
  EXPECT_EQ(bytes, Bytes({161, 3, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 0x2D, 0x4E, 'x', 0}));
  const auto back = PreviewPacket::Parse(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view_kind, 161);
  EXPECT_EQ(back->data, packet.data);
  EXPECT_EQ(back->text, packet.text);
  auto cut = bytes;
  cut.pop_back();
  EXPECT_FALSE(PreviewPacket::Parse(cut));
  auto huge = bytes;
  // Byte 4 is the top byte of the data length, making it 0xFF000003.
  huge[4] = 0xFF;  // a data length past the end
  EXPECT_FALSE(PreviewPacket::Parse(huge));
  // Three bytes are fewer than the 9-byte header.
  EXPECT_FALSE(PreviewPacket::Parse(Bytes({161, 0, 0})));
}

TEST(PreviewTypes, GroupsAndTextExtensions) {
  for (uint32_t code : {44u, 48u, 76u, 132u, 162u}) EXPECT_TRUE(IsPictureType(code)) << code;
  for (uint32_t code : {36u, 38u, 61u, 62u, 80u, 87u, 89u, 163u, 171u})
    EXPECT_TRUE(IsTextType(code)) << code;
  EXPECT_FALSE(IsTextType(164));
  EXPECT_TRUE(IsPlainTextType(79));
  EXPECT_FALSE(IsPlainTextType(80));
  for (uint32_t code : {36u, 37u, 38u, 87u, 89u, 46u}) EXPECT_TRUE(IsThumbnailType(code)) << code;
  EXPECT_FALSE(IsThumbnailType(61));
  // Text extensions match without regard to case; "log" has no dot, so it has no extension and
  // stays unknown.
  EXPECT_EQ(JobTypeCode(kTypeUnknown, u"readme.LOG"), kTypeText);
  EXPECT_EQ(JobTypeCode(kTypeUnknown, u"page.Html"), kTypeText);
  EXPECT_EQ(JobTypeCode(kTypeUnknown, u"log"), kTypeUnknown);
  EXPECT_EQ(JobTypeCode(kTypeUnknown, u"a.exe"), kTypeUnknown);
  // A known type code is kept whatever the name's extension.
  EXPECT_EQ(JobTypeCode(46, u"photo.txt"), 46u);
  // The document signatures are a ZIP local header (50 4B 03 04) and an OLE compound file (D0 CF
  // 11 E0); a ZIP's 50 4B 07 does not count.
  EXPECT_TRUE(HasDocumentSignature(Bytes({0x50, 0x4B, 0x03, 0x04, 9})));
  EXPECT_TRUE(HasDocumentSignature(Bytes({0xD0, 0xCF, 0x11, 0xE0})));
  EXPECT_FALSE(HasDocumentSignature(Bytes({0x50, 0x4B, 0x07})));
}

}  // namespace
}  // namespace salvor::preview
