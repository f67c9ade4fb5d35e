// Size rules of PNG, GIF, 7z, Ogg, RTF and HTML: real sample files give their exact size
// whatever follows them, cut files wait for more data, and hostile structures are
// rejected or bounded.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "carving/size_rule_harness.h"
#include "carving/size_rules.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using namespace rule_harness;

// Builds bytes from the view's characters, so a view given an explicit length keeps any zero bytes
// inside it.
Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Writes v least significant byte first into four bytes that must already exist at `at`, because
// the vector is not grown.
void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Big-endian counterpart, most significant byte first, used for PNG chunk lengths and PSD
// dimensions.
void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// ---------------------------------------------------------------------------------------
// Real files

struct SampleCase {
  const char* file;
  // Type code the hit is carved with.
  uint32_t code;
  bool walks;  // the rule walks the file, so a cut file waits for more
};

// Entries whose walks is false are skipped by the cut-file test, which expects a walking rule to
// defer.
const SampleCase kSamples[] = {
    {"fixture.png", 44, true},     {"fixture.gif", 45, true},  {"fixture.7z", 60, false},
    {"fixture.ogg", 55, true},     {"fixture.rtf", 164, true}, {"lorem-ipsum.rtf", 164, true},
    {"lorem-ipsum.htm", 79, true}, {"fixture.pdf", 40, true},  {"fixture-fast-web.pdf", 40, true},
    {"fixture.psd", 47, false},
};

TEST(MoreSizeRules, SampleFilesGiveTheirExactSize) {
  SALVOR_REQUIRE_CORPUS();
  for (const SampleCase& c : kSamples) {
    const auto file = Sample(c.file);
    ASSERT_TRUE(file) << c.file;
    for (Filler filler : {Filler::kZeros, Filler::kOnes, Filler::kNoise}) {
      // In one scan buffer, and spread over buffers of 16 sectors so that the rule has
      // to wait and continue from what it kept.
      for (uint64_t block : {kScanBlock, uint64_t{16}}) {
        // The same sector 5 is handed to Carve as the hit's place, so the sample starts exactly at
        // the hit.
        Bytes disk = DiskWith(*file, 5, filler, 64 * 1024);
        // A document is followed up to the next one's header.
        if (c.code == 40) std::memcpy(disk.data() + disk.size() - kSector, "%PDF-1.4\n", 9);
        const Outcome out = Carve(disk, 5, c.code, block);
        SCOPED_TRACE(std::string(c.file) + " filler " + std::to_string(int(filler)) + " block " +
                     std::to_string(block));
        EXPECT_EQ(out.status, kHitSized);
        // The size must equal the file's length whatever filler follows, so the rule stops at the
        // structure's own end and never counts filler.
        EXPECT_EQ(out.hit.size, file->size());
        // With 16-sector blocks, a walking rule on a file larger than one block must have run more
        // than once, which shows it deferred and resumed from what it kept.
        if (block == 16 && c.walks && file->size() > 16 * kSector) {
          EXPECT_GT(out.runs, 1);
        }
      }
    }
  }
}

TEST(MoreSizeRules, CutFilesWaitForDataTheDiskDoesNotHave) {
  SALVOR_REQUIRE_CORPUS();
  for (const SampleCase& c : kSamples) {
    if (!c.walks) continue;
    auto file = Sample(c.file);
    ASSERT_TRUE(file) << c.file;
    // Keeps three quarters rounded down to whole sectors; with 512-byte sectors a 10000-byte file
    // becomes 7500 bytes, then 14 sectors, so 7168 bytes.
    file->resize(file->size() * 3 / 4 / kSector * kSector);
    const Bytes disk = DiskWith(*file, 0, Filler::kZeros, 0);
    const Outcome out = Carve(disk, 0, c.code, 16);
    EXPECT_EQ(out.status, kHitDeferred) << c.file;
    // A need_last_lba at or past the disk's sector count asks for data beyond the disk's last
    // sector.
    EXPECT_GE(out.hit.need_last_lba, disk.size() / kSector) << c.file;
    EXPECT_EQ(out.hit.size, 0u) << c.file;
  }
}

// ---------------------------------------------------------------------------------------
// Built structures

Bytes PngChunk(std::string_view type, uint32_t length, size_t stored) {
  // The chunk is 12 bytes of length, type and CRC plus `stored` zero bytes. The length field may
  // differ from `stored` to build lying chunks, and the CRC stays zero.
  Bytes b(12 + stored, 0);
  PutBe32(b, 0, length);
  std::memcpy(b.data() + 4, type.data(), 4);
  return b;
}

// Built from 38 fixed bytes, a two-byte compression word and the image data, so the raw case
// totals 38 + 2 + 6 = 46 and the run-length case totals 38 + 2 + 11 = 51.
Bytes PsdFile(uint16_t channels, uint16_t compression, const Bytes& imageData) {
  Bytes b = Text("8BPS");
  b.resize(26 + 12, 0);
  b[5] = 1;
  b[12] = static_cast<uint8_t>(channels >> 8);
  b[13] = static_cast<uint8_t>(channels);
  PutBe32(b, 14, 2);  // rows
  PutBe32(b, 18, 3);  // columns
  b[23] = 8;          // depth
  b[25] = 1;          // grey
  b.push_back(static_cast<uint8_t>(compression >> 8));
  b.push_back(static_cast<uint8_t>(compression));
  b.insert(b.end(), imageData.begin(), imageData.end());
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The literal holds no zero byte, so the view built from it keeps all eight bytes.
const Bytes kPngSig = Text("\x89PNG\r\n\x1A\n");

// Builds a 32-byte start header with the offset at 12 and the size at 20, both little-endian, and
// a CRC at 8 over those 20 bytes. A false goodCrc flips the CRC's lowest bit.
Bytes SevenZipHeader(uint64_t offset, uint64_t size, bool goodCrc) {
  // The explicit length is needed because the signature contains a zero byte.
  Bytes b = Text(std::string_view("7z\xBC\xAF\x27\x1C\x00\x04", 8));
  b.resize(32, 0);
  for (int i = 0; i < 8; ++i) b[12 + i] = static_cast<uint8_t>(offset >> (8 * i));
  for (int i = 0; i < 8; ++i) b[20 + i] = static_cast<uint8_t>(size >> (8 * i));
  // The expected size is header plus offset plus size, for example 32 + 100 + 20 = 152.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, b.data() + 12, 20));
  PutLe32(b, 8, goodCrc ? crc : crc ^ 1);
  return b;
}

// A page is 27 header bytes, one lacing byte per segment, then a body as long as the segments sum.
// For {255, 10} that is 27 + 2 + 265 = 294 bytes.
Bytes OggPage(uint8_t flags, uint32_t serial, std::initializer_list<uint8_t> segments) {
  Bytes b = Text("OggS");
  b.resize(27, 0);
  b[5] = flags;
  PutLe32(b, 14, serial);
  b[26] = static_cast<uint8_t>(segments.size());
  size_t body = 0;
  for (uint8_t s : segments) {
    b.push_back(s);
    body += s;
  }
  b.resize(b.size() + body, 'x');
  return b;
}

struct BuiltCase {
  const char* name;
  uint32_t code;
  Bytes file;
  // Expected exact size, with 0 meaning the rule must not size the file.
  uint64_t size;  // 0: rejected
};

std::vector<BuiltCase> BuiltCases() {
  const Bytes ihdr = PngChunk("IHDR", 13, 13);
  const Bytes iend = PngChunk("IEND", 0, 0);
  const Bytes gifHead = Concat({Text("GIF89a"), Bytes{1, 0, 1, 0, 0x80, 0, 0}, Bytes(6, 0)});
  const Bytes gifImage = {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0};
  const Bytes gifExt = {0x21, 0xF9, 4, 0, 0, 0, 0, 0};
  // The PNG sum is traced as signature 8 + IHDR 25 + tEXt 17 + IEND 12 = 62.
  std::vector<BuiltCase> cases = {
      {"png: chunks to IEND", 44, Concat({kPngSig, ihdr, PngChunk("tEXt", 5, 5), iend}), 62},
      {"png: first chunk not IHDR", 44, Concat({kPngSig, PngChunk("tEXt", 13, 13), iend}), 0},
      {"png: absurd chunk length", 44,
       Concat({kPngSig, ihdr, PngChunk("IDAT", 0xFFFFFFF0u, 16), iend}), 0},
      {"png: no IEND before zeros", 44, Concat({kPngSig, ihdr}), 0},
      {"png: IEND with data", 44, Concat({kPngSig, ihdr, PngChunk("IEND", 4, 4)}), 0},
      {"gif: extension and image to the trailer", 45,
       Concat({gifHead, gifExt, gifImage, Bytes{0x3B}}), 13 + 6 + 8 + 15 + 1},
      {"gif: unknown block", 45, Concat({gifHead, Bytes{0x55, 0x3B}}), 0},
      {"gif: LZW code size 0", 45,
       Concat({gifHead, Bytes{0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0x3B}}), 0},
      {"gif: blocks run into zeros", 45, Concat({gifHead, gifExt}), 0},
      {"7z: header at stated place", 60, Concat({SevenZipHeader(100, 20, true), Bytes(120, 7)}),
       152},
      {"7z: bad start header CRC", 60, SevenZipHeader(100, 20, false), 0},
      {"7z: empty next header", 60, SevenZipHeader(100, 0, true), 0},
      {"7z: huge offset", 60, SevenZipHeader(uint64_t{1} << 62, 20, true), 0},
      {"ogg: pages to end of stream", 55,
       Concat({OggPage(2, 9, {30}), OggPage(0, 5, {255, 10}), OggPage(0, 9, {255, 255, 3}),
               OggPage(4, 9, {0})}),
       28 + 30 + 29 + 265 + 30 + 513 + 28},
      {"ogg: first page begins no stream", 55, OggPage(0, 9, {30}), 0},
      {"ogg: data that is no page ends it", 55, Concat({OggPage(2, 9, {30}), OggPage(0, 9, {8})}),
       28 + 30 + 28 + 8},
      {"rtf: escaped braces", 164, Text("{\\rtf1 {\\b \\{x\\}} \\\\}"), 21},
      {"rtf: BOM before the group", 164, Text("\xEF\xBB\xBF{\\rtf1 a}"), 12},
      {"rtf: groups never closed", 164, Text("{\\rtf1 {{{{{"), 0},
      {"rtf: stray closing brace", 164, Text("\\rtf1}"), 0},
      {"html: closing tag and line break", 79, Text("<html><body>x</body></HTML>\r\n"), 29},
      {"html: no closing tag", 79, Text("<html><body>"), 0},
      {"psd: raw image data", 47, PsdFile(1, 0, Bytes(6, 9)), 46},
      {"psd: run-length rows", 47, PsdFile(1, 1, Bytes{0, 3, 0, 4, 1, 2, 3, 4, 5, 6, 7}), 51},
      {"psd: no channels", 47, PsdFile(0, 0, Bytes(6, 9)), 0},
      {"psd: compression that cannot be sized", 47, PsdFile(1, 2, Bytes(6, 9)), 0},
      {"pdf: incremental update", 40, Text("%PDF-1.4\nx\n%%EOF\n2 0 obj\n%%EOF\r\n"), 32},
      {"pdf: next document's header", 40, Text("%PDF-1.4\n%%EOF\n1 %PDF-1.5\n%%EOF\n"), 15},
      {"pdf: no header", 40, Text("%PDX-1.4\n%%EOF\n"), 0},
  };
  return cases;
}

TEST(MoreSizeRules, BuiltStructuresAreSizedOrRejected) {
  for (const BuiltCase& c : BuiltCases()) {
    for (Filler filler : {Filler::kZeros, Filler::kOnes}) {
      // A block of 1 gives the rule one sector per run, so every multi-sector structure is resumed
      // many times.
      for (uint64_t block : {kScanBlock, uint64_t{1}}) {
        const Bytes disk = DiskWith(c.file, 3, filler, 8192);
        const Outcome out = Carve(disk, 3, c.code, block);
        SCOPED_TRACE(std::string(c.name) + " filler " + std::to_string(int(filler)) + " block " +
                     std::to_string(block));
        // Sized cases must give the exact size under both fillers.
        if (c.size != 0) {
          EXPECT_EQ(out.status, kHitSized);
          EXPECT_EQ(out.hit.size, c.size);
        } else if (filler == Filler::kZeros) {
          // Zeros are no text and no structure: the rule gives up.
          EXPECT_EQ(out.status, kHitRejected);
        } else {
          // Ones may still look like structure, so the rule may wait or reject, and only a size is
          // ruled out.
          EXPECT_NE(out.status, kHitSized);
        }
      }
    }
  }
}

// Long chains of tiny records and unending text stay bounded: they end at the data's end
// waiting, or are rejected, but never sized beyond it or looping.
TEST(MoreSizeRules, EndlessStructuresStayBounded) {
  // A 13-byte GIF header followed by 20000 five-byte comment extensions, with no trailer.
  Bytes gif = Text("GIF89a");
  gif.resize(13, 0);
  for (int i = 0; i < 20000; ++i) gif.insert(gif.end(), {0x21, 0xFE, 1, 'a', 0});
  // After the IHDR length and type, 17 zero bytes stand for its 13 data bytes and 4 CRC bytes.
  // Then 20000 empty tEXt chunks follow and no IEND.
  Bytes png = kPngSig;
  png.insert(png.end(), {0, 0, 0, 13, 'I', 'H', 'D', 'R'});
  png.resize(png.size() + 17, 0);
  for (int i = 0; i < 20000; ++i) {
    const Bytes chunk = PngChunk("tEXt", 0, 0);
    png.insert(png.end(), chunk.begin(), chunk.end());
  }
  // Every brace opened is never closed.
  Bytes rtf = Text("{\\rtf1 ");
  rtf.resize(300000, '{');
  // The HTML never gets a closing tag.
  Bytes html = Text("<html>");
  html.resize(300000, 'a');
  // A PDF header followed only by zeros.
  Bytes pdf = Text("%PDF-1.4\n");
  pdf.resize(300000, 0);
  const struct {
    uint32_t code;
    const Bytes* file;
  } cases[] = {{45, &gif}, {44, &png}, {164, &rtf}, {79, &html}, {40, &pdf}};
  for (const auto& c : cases) {
    Bytes disk = *c.file;
    // Rounds up to whole sectors and pads with the file's own last byte, so the padding continues
    // the pattern rather than ending it. With 512-byte sectors the 100013-byte GIF becomes 196
    // sectors, or 100352 bytes.
    disk.resize((disk.size() + kSector - 1) / kSector * kSector, c.file->back());
    const Outcome out = Carve(disk, 0, c.code, 64);
    EXPECT_NE(out.status, kHitSized) << c.code;
    // A deferred or rejected hit must report no size at all.
    EXPECT_EQ(out.hit.size, 0u) << c.code;
  }
}

}  // namespace
}  // namespace salvor
