// Size rules of AIFF, icons, tar, SQLite, personal folders, xz, WebP, XML and
// multi-picture JPEG: the matcher knows each real sample by its first sector, the rule
// gives the sample's exact size whatever follows it, and damaged structures are cut
// short or rejected.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <string_view>

#include "carving/hit_entry.h"
#include "carving/signature_matcher.h"
#include "carving/size_rule_harness.h"
#include "carving/size_rules.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using namespace rule_harness;

struct SampleCase {
  const char* file;
  uint32_t matched;  // the code the matcher gives the first sector
  uint32_t final;    // the code after the size rule
  bool any_filler;   // the end does not depend on zeros after the file
};

const SampleCase kSamples[] = {
    {"fixture.aif", 106, 106, true},        {"fixture.ico", 162, 162, true},
    {"fixture.tar", 140, 140, true},        {"fixture.sqlite", 151, 151, true},
    {"fixture-sample.pst", 152, 152, true}, {"fixture.tar.xz", 153, 153, true},
    {"fixture.webp", 147, 149, true},       {"fixture.xml", 79, 163, false},
};

TEST(FormatSizeRules, SamplesAreMatchedAndSizedExactly) {
  SALVOR_REQUIRE_CORPUS();
  for (const SampleCase& c : kSamples) {
    const auto file = Sample(c.file);
    ASSERT_TRUE(file) << c.file;
    Bytes first(*file);
    first.resize(kSector, 0);
    SignatureMemory memory;
    EXPECT_EQ(MatchSignature(first.data(), 9, memory), c.matched) << c.file;
    for (Filler filler : {Filler::kZeros, Filler::kOnes, Filler::kNoise}) {
      if (!c.any_filler && filler != Filler::kZeros) continue;
      for (uint64_t block : {kScanBlock, uint64_t{16}}) {
        const Bytes disk = DiskWith(*file, 5, filler, 64 * 1024);
        const Outcome out = Carve(disk, 5, c.matched, block);
        SCOPED_TRACE(std::string(c.file) + " filler " + std::to_string(int(filler)) + " block " +
                     std::to_string(block));
        EXPECT_EQ(out.status, kHitSized);
        EXPECT_EQ(out.hit.size, file->size());
        EXPECT_EQ(out.hit.type_code, c.final);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Built structures

Bytes Text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void PutLe(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutBe(Bytes& b, size_t at, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

// `digits` octal digits of `v` (the high ones dropped), as tar writes its numbers.
void PutOctal(Bytes& b, size_t at, int digits, uint64_t v) {
  for (int i = digits - 1; i >= 0; --i, v >>= 3) b[at + i] = static_cast<uint8_t>('0' + (v & 7));
}

// A tar member header for `size` bytes of data; `sum_fix` spoils the checksum.
Bytes TarHeader(std::string_view name, uint64_t size, int sum_fix = 0) {
  Bytes h(512, 0);
  std::memcpy(h.data(), name.data(), name.size());
  if (size >> 33) {
    h[124] = 0x80;  // base-256, as writers store sizes of 8 GiB and more
    PutBe(h, 129, size, 7);
  } else {
    PutOctal(h, 124, 11, size);
  }
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (uint8_t c : h) sum += c;
  PutOctal(h, 148, 6, sum + static_cast<unsigned>(sum_fix));
  h[154] = 0;
  return h;
}

Bytes TarMember(std::string_view name, size_t size) {
  Bytes data((size + 511) / 512 * 512, 0);
  std::fill(data.begin(), data.begin() + static_cast<long>(size), 'x');
  return Concat({TarHeader(name, size), data});
}

Bytes Icon(uint32_t offset, uint32_t bytes, const Bytes& image) {
  Bytes b(22, 0);
  PutLe(b, 2, 1, 2);
  PutLe(b, 4, 1, 2);
  b[6] = b[7] = 16;
  PutLe(b, 10, 1, 2);
  PutLe(b, 12, 32, 2);
  PutLe(b, 14, bytes, 4);
  PutLe(b, 18, offset, 4);
  return Concat({b, image});
}

Bytes SqliteHeader(uint32_t page, uint32_t pages, uint32_t changes, uint32_t valid_for) {
  Bytes b = Text(std::string("SQLite format 3", 16));
  b.resize(100, 0);
  PutBe(b, 16, page, 2);
  PutBe(b, 24, changes, 4);
  PutBe(b, 28, pages, 4);
  PutBe(b, 92, valid_for, 4);
  return b;
}

uint32_t Crc(const Bytes& b, size_t at, size_t n) {
  return static_cast<uint32_t>(crc32(0, b.data() + at, static_cast<uInt>(n)));
}

// An xz stream: header, `body` bytes, an index of `index` bytes (first byte 0) and the
// footer; `bad_footer` spoils the footer's CRC.
Bytes XzStream(size_t body, size_t index, bool bad_footer) {
  Bytes b =
      Text(std::string("\xFD"
                       "7zXZ\0\0\x01",
                       8));
  b.resize(12, 0);
  PutLe(b, 8, Crc(b, 6, 2), 4);
  b.resize(12 + body, 0x5A);
  b.push_back(0);  // index indicator
  b.resize(12 + body + index, 0x11);
  Bytes footer(12, 0);
  PutLe(footer, 4, index / 4 - 1, 4);
  footer[9] = 0x01;
  footer[10] = 'Y';
  footer[11] = 'Z';
  PutLe(footer, 0, Crc(footer, 4, 6) ^ (bad_footer ? 1u : 0u), 4);
  return Concat({b, footer});
}

// A JPEG whose APP2 multi-picture index lists a second picture of `second_size` bytes
// right after the first picture's end marker; `second_soi` says whether it starts like one,
// `first_size` (0: the true one) is the size the index gives the first picture.
Bytes MultiPicture(uint32_t second_size, bool second_soi, uint32_t first_size = 0) {
  Bytes app2 = {0xFF, 0xE2, 0, 0};
  const Bytes mpf = Text(std::string("MPF\0II*\0\x08\0\0\0", 12));
  app2.insert(app2.end(), mpf.begin(), mpf.end());
  Bytes ifd(2 + 12 + 4, 0);
  PutLe(ifd, 0, 1, 2);
  PutLe(ifd, 2, 0xB002, 2);
  PutLe(ifd, 4, 7, 2);
  PutLe(ifd, 6, 32, 4);
  PutLe(ifd, 10, 8 + 18, 4);  // the entries follow the IFD
  app2.insert(app2.end(), ifd.begin(), ifd.end());
  Bytes entries(32, 0);
  app2.insert(app2.end(), entries.begin(), entries.end());
  PutBe(app2, 2, app2.size() - 2, 2);
  const Bytes scan = {0xFF, 0xDA, 0, 2, 1, 2, 3, 0xFF, 0xD9};
  Bytes jpeg = Concat({Bytes{0xFF, 0xD8}, app2, scan});
  // The first entry gives the first picture's size; the second the size and the offset
  // from the TIFF header (4 bytes into the APP2 data) of the picture after it.
  const size_t tiff = 2 + 4 + 4;
  PutLe(jpeg, tiff + 8 + 18 + 4, first_size == 0 ? jpeg.size() : first_size, 4);
  const size_t entry = tiff + 8 + 18 + 16;
  PutLe(jpeg, entry + 4, second_size, 4);
  PutLe(jpeg, entry + 8, jpeg.size() - tiff, 4);
  Bytes second(second_size, 0x33);
  if (second_soi) std::memcpy(second.data(), "\xFF\xD8\xFF\xE0", 4);
  return Concat({jpeg, second});
}

struct BuiltCase {
  const char* name;
  uint32_t code;
  Bytes file;
  uint64_t size;  // 0: rejected, or at least never sized
};

std::vector<BuiltCase> BuiltCases() {
  const Bytes tar_end(1024, 0);
  Bytes png_image = Text("\x89PNG\r\n\x1A\n");
  png_image.resize(100, 1);
  Bytes aiff =
      Text(std::string("FORM\0\0\0\x10"
                       "AIFC",
                       12));
  aiff.resize(24, 2);
  return {
      {"tar: members to the end blocks and record", 140,
       Concat({TarMember("a", 700), TarMember("b", 0), tar_end}), 10240},
      {"tar: a damaged header ends the archive", 140,
       Concat({TarMember("a", 10), TarHeader("b", 10, 1), Bytes(512, 'x')}), 1024},
      {"tar: member larger than believable", 140, TarHeader("a", uint64_t{1} << 41), 0},
      {"icon: image right after the directory", 162, Icon(22, 100, png_image), 122},
      {"icon: image inside the directory", 162, Icon(8, 100, png_image), 0},
      {"icon: image that is neither PNG nor bitmap", 162, Icon(22, 100, Bytes(100, 7)), 0},
      {"sqlite: current page count", 151, SqliteHeader(1024, 3, 5, 5), 3072},
      {"sqlite: 64 KiB pages", 151, SqliteHeader(1, 2, 5, 5), 131072},
      {"sqlite: stale page count", 151, SqliteHeader(1024, 3, 6, 5), 0},
      {"sqlite: page size no power of two", 151, SqliteHeader(1000, 3, 5, 5), 0},
      {"xz: footer found", 153, XzStream(1000, 8, false), 12 + 1000 + 8 + 12},
      {"xz: footer with a wrong CRC", 153, XzStream(1000, 8, true), 0},
      {"aiff: size of the form", 106, aiff, 24},
      {"jpeg: second picture taken in", 46, MultiPicture(3000, true), 0 /* set below */},
      {"jpeg: listed picture that is none", 46, MultiPicture(3000, false), 0 /* set below */},
      {"jpeg: index wrong about the first picture", 46, MultiPicture(3000, true, 78),
       0 /* set below */},
      {"xml: ends at its last markup", 79, Text("<?xml version=\"1.0\"?>\n<a>x</a>\n"), 31},
      {"xml: text without markup end", 79, Text("<?xml version"), 0},
  };
}

TEST(FormatSizeRules, BuiltStructuresAreSizedCutOrRejected) {
  std::vector<BuiltCase> cases = BuiltCases();
  for (BuiltCase& c : cases) {
    if (std::string_view(c.name) == "jpeg: second picture taken in")
      c.size = c.file.size();
    else if (std::string_view(c.name).starts_with("jpeg: "))
      c.size = c.file.size() - 3000;
  }
  for (const BuiltCase& c : cases) {
    for (uint64_t block : {kScanBlock, uint64_t{16}}) {
      const Bytes disk = DiskWith(c.file, 3, Filler::kZeros, 16384);
      const Outcome out = Carve(disk, 3, c.code, block);
      SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
      if (c.size != 0) {
        EXPECT_EQ(out.status, kHitSized);
        EXPECT_EQ(out.hit.size, c.size);
      } else {
        EXPECT_NE(out.status, kHitSized);
      }
    }
  }
}

}  // namespace
}  // namespace salvor
