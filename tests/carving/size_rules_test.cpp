// The carved-file size rules on real sample files and on crafted, hostile structures, run
// the way the scan runs them: first on the buffer that holds the hit, then, while the hit
// waits, on a read window of up to six consecutive buffers.
#include "carving/size_rules.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace salvor {
namespace {

constexpr uint64_t kBufferBytes = 8388608;
constexpr uint64_t kBufferSectors = kBufferBytes / 512;
constexpr uint64_t kDiskFirstLba = 0x40000;

using Bytes = std::vector<uint8_t>;

// A stretch of disk: filler derived from each byte's position, with files placed at chosen
// sectors and taken away again.
struct Disk {
  explicit Disk(size_t buffers) : bytes(buffers * kBufferBytes) { Refill(0, bytes.size()); }
  void Refill(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const uint64_t x = (i / 8 + 1) * 0x9E3779B97F4A7C15ull;
      bytes[i] = static_cast<uint8_t>(x >> (8 * (i % 8)) ^ x >> 40);
    }
  }
  // Puts `file` at sector `sector` of the disk and answers its LBA.
  uint64_t Place(const Bytes& file, uint64_t sector) {
    std::memcpy(bytes.data() + sector * 512, file.data(), file.size());
    return kDiskFirstLba + sector;
  }
  void Remove(const Bytes& file, uint64_t sector) {
    Refill(sector * 512, sector * 512 + file.size());
  }
  // Buffers `first` .. `first + count - 1` as one block of data.
  HitData Buffers(uint64_t first, uint64_t count) const {
    const uint64_t end = std::min<uint64_t>(bytes.size(), (first + count) * kBufferBytes);
    return {bytes.data() + first * kBufferBytes, end - first * kBufferBytes,
            kDiskFirstLba + first * kBufferSectors};
  }
  Bytes bytes;
};

struct Outcome {
  CarvedHit hit;
  uint32_t first_status = 0;
};

// Runs a hit as the scan does: on its own buffer, then while it waits on windows growing
// from that buffer, each run only once the window holds the whole range the hit needs.
Outcome RunLikeScan(const Disk& disk, uint64_t lba, uint32_t code) {
  Outcome out;
  out.hit.type_code = code;
  out.hit.lba = lba;
  const uint64_t buffer = (lba - kDiskFirstLba) / kBufferSectors;
  out.first_status = RunSizeRule(out.hit, disk.Buffers(buffer, 1));
  for (uint64_t count = 2; out.hit.status == kHitDeferred && count <= 6; ++count) {
    const HitData window = disk.Buffers(buffer, count);
    const uint64_t window_last = window.first_lba + window.length / 512 - 1;
    EXPECT_LE(out.hit.need_first_lba, out.hit.need_last_lba);
    if (out.hit.need_first_lba < window.first_lba) {
      ADD_FAILURE() << "the hit waits for data the window has already left behind";
      break;
    }
    if (out.hit.need_last_lba > window_last) continue;
    RunSizeRule(out.hit, window);
  }
  return out;
}

Bytes ReadSample(const std::string& name) {
  const auto corpus = test::CorpusDir();
  if (!corpus) return {};
  std::ifstream in(*corpus / "samples" / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Slot(const CarvedHit& hit, size_t slot) {
  if (!hit.annotation) return {};
  const std::u16string& text = hit.annotation->slots[slot];
  return std::string(text.begin(), text.end());
}

// ---- Little builders for crafted files ----------------------------------------------

void Put16(Bytes& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void PutText(Bytes& b, size_t at, std::string_view text) {
  if (b.size() < at + text.size()) b.resize(at + text.size());
  std::memcpy(b.data() + at, text.data(), text.size());
}

// A little-endian TIFF file builder: IFDs of 12-byte entries at chosen offsets.
struct Tiff {
  Tiff() { PutText(b, 0, std::string_view("II\x2A\0\x08\0\0\0", 8)); }
  // Writes an IFD at `at` with the given entries {tag, type, count, value} and next offset.
  void Ifd(size_t at, std::initializer_list<std::array<uint32_t, 4>> entries, uint32_t next) {
    Put16(b, at, static_cast<uint16_t>(entries.size()));
    size_t e = at + 2;
    for (const auto& entry : entries) {
      Put16(b, e, static_cast<uint16_t>(entry[0]));
      Put16(b, e + 2, static_cast<uint16_t>(entry[1]));
      Put32(b, e + 4, entry[2]);
      Put32(b, e + 8, entry[3]);
      e += 12;
    }
    Put32(b, e, next);
  }
  Bytes b;
};

// A ZIP archive of empty stored entries with the given names.
Bytes Zip(const std::vector<std::string>& names) {
  Bytes z;
  std::vector<size_t> starts;
  for (const std::string& name : names) {
    starts.push_back(z.size());
    const size_t at = z.size();
    PutText(z, at, "PK\x03\x04");
    Put16(z, at + 26, static_cast<uint16_t>(name.size()));
    PutText(z, at + 30, name);
  }
  const size_t directory = z.size();
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t at = z.size();
    PutText(z, at, "PK\x01\x02");
    Put16(z, at + 28, static_cast<uint16_t>(names[i].size()));
    Put32(z, at + 42, static_cast<uint32_t>(starts[i]));
    PutText(z, at + 46, names[i]);
  }
  const size_t end = z.size();
  PutText(z, end, "PK\x05\x06");
  Put16(z, end + 8, static_cast<uint16_t>(names.size()));
  Put16(z, end + 10, static_cast<uint16_t>(names.size()));
  Put32(z, end + 12, static_cast<uint32_t>(end - directory));
  Put32(z, end + 16, static_cast<uint32_t>(directory));
  Put16(z, end + 20, 3);
  PutText(z, end + 22, "abc");
  return z;
}

// A four-sector compound file: header, FAT (sector 0), directory (sector 1), one stream
// sector (sector 2). `edit` changes it before use.
Bytes CompoundFile(const std::string& stream) {
  Bytes f(512 * 4, 0);
  PutText(f, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  Put16(f, 30, 9);
  Put32(f, 44, 1);           // one FAT sector
  Put32(f, 48, 1);           // directory at sector 1
  Put32(f, 68, 0xFFFFFFFE);  // no DIFAT sectors
  Put32(f, 72, 0);
  for (size_t i = 0; i < 109; ++i) Put32(f, 76 + 4 * i, 0xFFFFFFFF);
  Put32(f, 76, 0);  // the FAT is sector 0
  for (size_t i = 0; i < 128; ++i) Put32(f, 512 + 4 * i, 0xFFFFFFFF);
  Put32(f, 512 + 0, 0xFFFFFFFD);
  Put32(f, 512 + 4, 0xFFFFFFFE);
  Put32(f, 512 + 8, 0xFFFFFFFE);
  const auto name = [&](size_t entry, std::string_view text) {
    const size_t at = 1024 + entry * 128;
    for (size_t i = 0; i < text.size(); ++i) Put16(f, at + 2 * i, static_cast<uint8_t>(text[i]));
    Put16(f, at + 64, static_cast<uint16_t>((text.size() + 1) * 2));
  };
  name(0, "Root Entry");
  name(1, "\x05SummaryInformation");
  name(2, stream);
  return f;
}

// An MP3 of an ID3 tag (optionally with an artist and a title) and `frames` frames of
// MPEG-1 layer III at 128 kbit/s and 44.1 kHz, 417 bytes each.
Bytes Mp3(int frames, std::string_view artist = {}, std::string_view title = {}) {
  Bytes body;
  const auto frame = [&](std::string_view id, std::string_view text) {
    if (text.empty()) return;
    const size_t at = body.size();
    PutText(body, at, id);
    const uint32_t size = static_cast<uint32_t>(text.size() + 1);
    body.resize(at + 10);
    body[at + 7] = static_cast<uint8_t>(size);
    body.push_back(0);  // single-byte text
    body.insert(body.end(), text.begin(), text.end());
  };
  frame("TPE1", artist);
  frame("TIT2", title);
  body.resize(body.size() + 64, 0);  // padding
  Bytes f;
  PutText(f, 0, std::string_view("ID3\x03\0\0\0\0", 8));
  f.push_back(static_cast<uint8_t>(body.size() >> 7));
  f.push_back(static_cast<uint8_t>(body.size() & 0x7F));
  f.insert(f.end(), body.begin(), body.end());
  for (int i = 0; i < frames; ++i) {
    const size_t at = f.size();
    f.resize(at + 417, 0x55);
    f[at] = 0xFF;
    f[at + 1] = 0xFB;
    f[at + 2] = 0x90;
    f[at + 3] = 0x64;
  }
  return f;
}

// ---- Bounded reads -------------------------------------------------------------------

TEST(ReadHitBytes, ServesWaitsOrRefusesByWhereTheReadLies) {
  Bytes storage(4 * 512);
  for (size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<uint8_t>(i * 7);
  const HitData data{storage.data(), storage.size(), 100};
  struct Case {
    const char* what;
    uint64_t lba, offset;
    uint32_t length;
    uint32_t result;
    uint64_t need_first, need_last;
  };
  const Case cases[] = {
      {"whole data", 100, 0, 2048, kHitBytesRead, 0, 0},
      {"hit before the data, read inside", 99, 600, 100, kHitBytesRead, 0, 0},
      {"empty read", 100, 0, 0, kHitBytesBad, 0, 0},
      {"read above 48 MiB", 100, 0, 0x3000001, kHitBytesBad, 0, 0},
      {"read behind the data", 90, 0, 512, kHitBytesBad, 0, 0},
      {"read past the end", 100, 1024, 2048, kHitBytesNotYet, 102, 106},
      {"read starting before the data", 98, 0, 2048, kHitBytesNotYet, 98, 102},
      {"just within reach", 104 + 0x8000000 - 1, 0, 512, kHitBytesNotYet, 104 + 0x8000000 - 1,
       104 + 0x8000000},
      {"too far ahead", 104 + 0x8000000, 0, 512, kHitBytesBad, 0, 0},
      {"offset that wraps", 100, UINT64_MAX - 100, 512, kHitBytesBad, 0, 0},
      {"sector that wraps", UINT64_MAX - 2, 4096, 512, kHitBytesBad, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CarvedHit hit;
    hit.lba = c.lba;
    hit.read_offset = c.offset;
    hit.read_length = c.length;
    Bytes dest(c.length <= 4096 ? c.length : 0);
    const uint32_t result = ReadHitBytes(hit, data, c.length <= 4096 ? dest.data() : nullptr);
    if (c.length > 4096) {
      EXPECT_EQ(result, kHitBytesBad);
      continue;
    }
    EXPECT_EQ(result, c.result);
    if (result == kHitBytesRead) {
      const size_t at = (c.lba - 100) * 512 + c.offset;
      EXPECT_EQ(0, std::memcmp(dest.data(), storage.data() + at, c.length));
    }
    if (result == kHitBytesNotYet) {
      EXPECT_EQ(hit.need_first_lba, c.need_first);
      EXPECT_EQ(hit.need_last_lba, c.need_last);
    }
  }
  CarvedHit hit;
  hit.lba = 100;
  hit.read_length = 16;
  EXPECT_EQ(ReadHitBytes(hit, data, nullptr), kHitBytesBad);
}

TEST(RunSizeRule, CodeWithoutRuleKeepsSizeZero) {
  Bytes sector(512, 0x41);
  CarvedHit hit;
  hit.type_code = 141;  // iso
  hit.lba = 7;
  hit.size = 99;
  EXPECT_EQ(RunSizeRule(hit, {sector.data(), sector.size(), 7}), kHitNoSizeRule);
  EXPECT_EQ(hit.status, kHitNoSizeRule);
  EXPECT_EQ(hit.size, 0u);
}

// ---- Real files ------------------------------------------------------------------------

struct SampleCase {
  const char* file;
  uint32_t matched_code;
  uint32_t final_code;
  bool header_only;   // sized from its first 256 bytes
  uint64_t size = 0;  // when not the whole file
};

const SampleCase kSamples[] = {
    {"fixture.jpg", 46, 46,
     false},  // The image ends at its end-of-image marker; the vendor trailers appended after it
    // (IPTC, a phone maker's records) name no length a carver could follow.
    {"ExifTool.jpg", 46, 46, false, 22193},
    {"fixture.doc.cfb", 36, 36, false},
    {"fixture.xls.cfb", 36, 87, false},
    {"fixture.ppt.cfb", 36, 90, false},
    {"fixture.docx", 61, 37, false},
    {"fixture.xlsx", 61, 38, false},
    {"fixture.pptx", 61, 89, false},
    {"fixture.zip", 61, 61, false},
    {"fixture.odt", 61, 61, false},
    {"fixture.epub", 61, 61, false},
    {"fixture.bmp", 48, 48, true},
    {"fixture.mp3", 54, 54, false},
    {"fixture.rar", 62, 62, false},
};

TEST(SizeRulesOnSamples, FileInsideOneBufferGetsItsExactSizeAndType) {
  SALVOR_REQUIRE_CORPUS();
  Disk disk(2);
  for (const SampleCase& c : kSamples) {
    SCOPED_TRACE(c.file);
    const Bytes file = ReadSample(c.file);
    ASSERT_FALSE(file.empty());
    const uint64_t lba = disk.Place(file, 8);
    const Outcome out = RunLikeScan(disk, lba, c.matched_code);
    disk.Remove(file, 8);
    EXPECT_EQ(out.first_status, kHitSized);
    EXPECT_EQ(out.hit.size, c.size ? c.size : file.size());
    EXPECT_EQ(out.hit.type_code, c.final_code);
  }
}

TEST(SizeRulesOnSamples, FileCrossingABufferEndWaitsAndThenCompletes) {
  SALVOR_REQUIRE_CORPUS();
  Disk disk(3);
  for (const SampleCase& c : kSamples) {
    SCOPED_TRACE(c.file);
    const Bytes file = ReadSample(c.file);
    ASSERT_FALSE(file.empty());
    const uint64_t lba = disk.Place(file, kBufferSectors - 1);  // the first buffer's last sector
    const Outcome out = RunLikeScan(disk, lba, c.matched_code);
    disk.Remove(file, kBufferSectors - 1);
    EXPECT_EQ(out.first_status, c.header_only ? kHitSized : kHitDeferred);
    EXPECT_EQ(out.hit.status, kHitSized);
    EXPECT_EQ(out.hit.size, c.size ? c.size : file.size());
    EXPECT_EQ(out.hit.type_code, c.final_code);
  }
}

// The file cut short where the data ends: the rule waits or rejects, and never reads past
// the data (the sanitizer build checks the reads).
TEST(SizeRulesOnSamples, TruncatedDataWaitsAndNeverReadsPastIt) {
  SALVOR_REQUIRE_CORPUS();
  for (const SampleCase& c : kSamples) {
    const Bytes file = ReadSample(c.file);
    ASSERT_FALSE(file.empty());
    for (size_t cut : {size_t{512}, file.size() / 2 / 512 * 512}) {
      SCOPED_TRACE(std::string(c.file) + " cut at " + std::to_string(cut));
      if (cut == 0) continue;
      Bytes data(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
      CarvedHit hit;
      hit.type_code = c.matched_code;
      hit.lba = 5000;
      const uint32_t status = RunSizeRule(hit, {data.data(), data.size(), 5000});
      EXPECT_EQ(status, c.header_only ? kHitSized : kHitDeferred);
      if (status == kHitDeferred) {
        EXPECT_GE(hit.need_first_lba, 5000u);
        EXPECT_GE(hit.need_last_lba, 5000 + cut / 512);
      }
    }
  }
}

TEST(SizeRulesOnSamples, ExifTextsNameThePhoto) {
  SALVOR_REQUIRE_CORPUS();
  Disk disk(1);
  const Bytes file = ReadSample("fixture.jpg");
  const Outcome out = RunLikeScan(disk, disk.Place(file, 0), 46);
  ASSERT_EQ(out.hit.status, kHitSized);
  ASSERT_TRUE(out.hit.annotation);
  EXPECT_FALSE(Slot(out.hit, 0).empty());
  EXPECT_EQ(out.hit.type_code, 46u);  // a JPEG keeps its code whatever the camera
}

// Small TIFF files are taken for TIFF blocks inside other files and left alone; the same
// file with its image data moved beyond 2 MiB is a camera file of the exact size.
TEST(SizeRulesOnSamples, TiffIsSizedOnlyWhenCameraSized) {
  SALVOR_REQUIRE_CORPUS();
  const Bytes small = ReadSample("fixture-little-endian.tif");
  ASSERT_FALSE(small.empty());
  {
    Disk disk(6);
    EXPECT_EQ(RunLikeScan(disk, disk.Place(small, 0), 51).hit.status, kHitRejected);
  }
  // Move the one strip (tag 273 of IFD 0) to 3 MiB.
  Bytes big = small;
  const uint32_t ifd = big[4] | big[5] << 8 | big[6] << 16 | big[7] << 24;
  const uint16_t count = big[ifd] | big[ifd + 1] << 8;
  uint32_t strip_at = 0, strip_bytes = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint16_t tag = big[e] | big[e + 1] << 8;
    const uint32_t value = big[e + 8] | big[e + 9] << 8 | big[e + 10] << 16 | big[e + 11] << 24;
    if (tag == 273) {
      strip_at = value;
      Put32(big, e + 8, 3 << 20);
    }
    if (tag == 279) strip_bytes = value;
  }
  ASSERT_NE(strip_bytes, 0u);
  big.resize((3 << 20) + strip_bytes, 0);
  std::memcpy(big.data() + (3 << 20), small.data() + strip_at, strip_bytes);
  Disk disk(7);
  const Outcome out = RunLikeScan(disk, disk.Place(big, kBufferSectors - 3), 51);
  EXPECT_EQ(out.first_status, kHitDeferred);
  EXPECT_EQ(out.hit.status, kHitSized);
  EXPECT_EQ(out.hit.size, big.size());
  EXPECT_EQ(out.hit.type_code, 50u);  // no make: the generic RAW type
}

// ---- Crafted files ---------------------------------------------------------------------

struct CraftedCase {
  const char* what;
  uint32_t code;
  Bytes file;
  uint32_t status;
  uint64_t size;        // when sized
  uint32_t final_code;  // when sized
};

Bytes WithEdits(Bytes b, const std::function<void(Bytes&)>& edit) {
  edit(b);
  return b;
}

Bytes NikonTiff(uint32_t total) {
  Tiff t;
  t.Ifd(8, {{271, 2, 18, 200}, {273, 4, 1, 1024}, {279, 4, 1, total - 1024}, {306, 2, 20, 240}}, 0);
  PutText(t.b, 200, std::string_view("NIKON CORPORATION\0", 18));
  PutText(t.b, 240, std::string_view("2020:01:02 03:04:05\0", 20));
  t.b.resize(total, 0x11);
  return t.b;
}

std::vector<CraftedCase> CraftedCases() {
  std::vector<CraftedCase> cases;
  const auto add = [&](const char* what, uint32_t code, Bytes file, uint32_t status,
                       uint64_t size = 0, uint32_t final_code = 0) {
    cases.push_back({what, code, std::move(file), status, size, final_code ? final_code : code});
  };
  // Compound files.
  add("compound file naming a workbook", 36, CompoundFile("Workbook"), kHitSized, 2048, 87);
  add("compound file with only pictures", 36, CompoundFile("Pictures"), kHitSized, 2048, 90);
  add("compound file without a known stream", 36, CompoundFile("Contents"), kHitRejected);
  add("compound file whose FAT links one sector twice", 36,
      WithEdits(CompoundFile("WordDocument"),
                [](Bytes& f) {
                  Put32(f, 512 + 8, 3);
                  Put32(f, 512 + 16, 3);
                }),
      kHitRejected);
  add("compound file whose directory chain loops", 36,
      WithEdits(CompoundFile("WordDocument"), [](Bytes& f) { Put32(f, 512 + 4, 1); }),
      kHitRejected);
  add("compound file with a huge DIFAT count", 36,
      WithEdits(CompoundFile("WordDocument"),
                [](Bytes& f) {
                  Put32(f, 68, 2);
                  Put32(f, 72, 0xFFFFFFF0);
                }),
      kHitRejected);
  add("compound file listing its FAT sector twice", 36,
      WithEdits(CompoundFile("WordDocument"), [](Bytes& f) { Put32(f, 80, 0); }), kHitRejected);
  add("compound file whose FAT count disagrees", 36,
      WithEdits(CompoundFile("WordDocument"), [](Bytes& f) { Put32(f, 44, 2); }), kHitRejected);
  add("compound file with a FAT sector far out", 36,
      WithEdits(CompoundFile("WordDocument"), [](Bytes& f) { Put32(f, 76, 0x7FFFFFF0); }),
      kHitRejected);
  add("compound file with a bad root name", 36,
      WithEdits(CompoundFile("WordDocument"), [](Bytes& f) { Put16(f, 1024 + 64, 24); }),
      kHitRejected);
  // ZIP.
  add("zip with a document relation is a docx", 61,
      Zip({"[Content_Types].xml", "word/_rels/document.xml.rels"}), kHitSized,
      Zip({"[Content_Types].xml", "word/_rels/document.xml.rels"}).size(), 37);
  add("zip with links and drawing data is a cdr", 61,
      Zip({"META-INF/links.xml", "content/riffData.cdr"}), kHitSized,
      Zip({"META-INF/links.xml", "content/riffData.cdr"}).size(), 118);
  add("zip with drawing data alone stays a zip", 61, Zip({"content/riffData.cdr", "a.txt"}),
      kHitSized, Zip({"content/riffData.cdr", "a.txt"}).size(), 61);
  {
    Bytes z = Zip({"a.txt"});
    Put32(z, 18, 0);  // a stream without sizes, then 5000 bytes without "PK"
    z.insert(z.begin() + 35, 5000, 0x33);
    add("zip whose data holds no record for 4 KiB", 61, z, kHitRejected);
  }
  // TIFF and camera RAW, with looping and nesting IFDs.
  add("3 MiB TIFF made by Nikon", 51, NikonTiff(3 << 20), kHitSized, 3 << 20, 92);
  add("1.5 MiB TIFF", 51, NikonTiff(3 << 19), kHitRejected);
  {
    Tiff t;  // IFD 0 -> IFD at 100 whose EXIF IFD is IFD 0 and whose sub-IFDs list themselves
    t.Ifd(8, {{271, 2, 6, 300}, {273, 4, 1, 1024}, {279, 4, 1, 1000}, {330, 4, 2, 400}}, 100);
    t.Ifd(100, {{34665, 4, 1, 8}, {330, 4, 1, 100}, {324, 4, 1, 3 << 20}, {325, 4, 1, 4096}}, 8);
    Put32(t.b, 400, 8);
    Put32(t.b, 404, 100);
    PutText(t.b, 300, std::string_view("Canon\0", 6));
    t.b.resize((3 << 20) + 4096, 0);
    add("TIFF whose IFDs point at themselves and their ancestors", 51, t.b, kHitSized,
        (3 << 20) + 4096, 49);
  }
  {
    Tiff t;  // a chain of sub-IFDs, each listing the next, deeper than any real file
    for (uint32_t i = 0; i < 200; ++i) {
      t.Ifd(8 + 40 * i, {{330, 4, 1, 8 + 40 * (i + 1)}, {273, 4, 1, 1000 + 40000 * i}}, 0);
    }
    t.b.resize(1 << 20, 0);
    add("TIFF with 200 nested sub-IFDs", 51, t.b, kHitRejected);
  }
  {
    Tiff t;  // entry count and value counts far beyond the file
    t.Ifd(8, {{273, 4, 0x40000000, 16}, {279, 4, 0x40000000, 16}}, 0);
    t.b.resize(4096, 0);
    add("TIFF with oversized value counts", 51, t.b, kHitRejected);
    Put16(t.b, 8, 0xFFFF);
    add("TIFF with an oversized entry count", 51, t.b, kHitRejected);
  }
  // MP3.
  add("MP3 of ten frames", 54, Mp3(10), kHitRejected);
  add("MP3 of eleven frames", 54, Mp3(11), kHitSized, Mp3(11).size(), 54);
  add("MP3 whose tag size has a high bit", 54, WithEdits(Mp3(20), [](Bytes& f) { f[6] = 0x80; }),
      kHitRejected);
  // RAR.
  {
    Bytes r;
    PutText(r, 0, std::string_view("Rar!\x1A\x07\x00", 7));
    PutText(r, 7, std::string_view("\x00\x00\x73\x00\x00\x0D\x00", 7));  // archive header
    r.resize(20, 0);
    PutText(r, 20, std::string_view("\x00\x00\x74\x00\x80\x20\x00", 7));  // file with data
    Put32(r, 27, 100);
    r.resize(152, 0x77);
    PutText(r, 152, std::string_view("\xC4\x3D\x7B\x00\x40\x07\x00", 7));
    add("RAR with one stored file", 62, r, kHitSized, 159, 62);
    add("RAR with an unknown block", 62, WithEdits(r, [](Bytes& f) { f[22] = 0x99; }),
        kHitRejected);
    add("RAR with an empty block header", 62,
        WithEdits(r,
                  [](Bytes& f) {
                    f[25] = 0;
                    f[26] = 0;
                  }),
        kHitRejected);
  }
  // Header-sized formats.
  {
    Bytes bmp(256, 0);
    PutText(bmp, 0, "BM");
    Put32(bmp, 2, 70000);
    Put32(bmp, 14, 40);
    add("BMP", 48, bmp, kHitSized, 70000, 48);
    add("BMP with reserved words set", 48, WithEdits(bmp, [](Bytes& f) { f[8] = 1; }),
        kHitRejected);
    add("BMP smaller than its headers", 48, WithEdits(bmp, [](Bytes& f) { Put32(f, 2, 20); }),
        kHitRejected);
  }
  {
    Bytes chm(256, 0);
    PutText(chm, 0, "ITSF");
    PutText(
        chm, 24,
        std::string_view("\x10\xFD\x01\x7C\xAA\x7B\xD0\x11\x9E\x0C\x00\xA0\xC9\x22\xE6\xEC", 16));
    PutText(
        chm, 40,
        std::string_view("\x11\xFD\x01\x7C\xAA\x7B\xD0\x11\x9E\x0C\x00\xA0\xC9\x22\xE6\xEC", 16));
    Put32(chm, 104, 123456);
    add("CHM", 39, chm, kHitSized, 123456, 39);
    add("CHM without its GUIDs", 39, WithEdits(chm, [](Bytes& f) { f[40] = 0; }), kHitRejected);
  }
  {
    Bytes hlp(256, 0);
    PutText(hlp, 0, "\x3F\x5F\x03\x00");
    Put32(hlp, 4, 2000);
    Put32(hlp, 12, 4096);
    add("WinHelp", 41, hlp, kHitSized, 4096, 41);
    add("WinHelp smaller than 512 bytes", 41, WithEdits(hlp, [](Bytes& f) { Put32(f, 12, 300); }),
        kHitRejected);
    add("WinHelp ending before its directory", 41,
        WithEdits(hlp, [](Bytes& f) { Put32(f, 4, 5000); }), kHitRejected);
  }
  return cases;
}

TEST(SizeRulesOnCraftedFiles, SizeTypeOrRejection) {
  Disk disk(7);
  for (const CraftedCase& c : CraftedCases()) {
    SCOPED_TRACE(c.what);
    const Outcome out = RunLikeScan(disk, disk.Place(c.file, 16), c.code);
    disk.Remove(c.file, 16);
    EXPECT_EQ(out.hit.status, c.status);
    if (c.status == kHitSized) {
      EXPECT_EQ(out.hit.size, c.size);
      EXPECT_EQ(out.hit.type_code, c.final_code);
    }
  }
}

TEST(SizeRulesOnCraftedFiles, NamingTexts) {
  Disk disk(7);
  const Bytes nikon = NikonTiff(3 << 20);
  const Outcome tiff = RunLikeScan(disk, disk.Place(nikon, 0), 51);
  disk.Remove(nikon, 0);
  EXPECT_EQ(Slot(tiff.hit, 0), "NIKON CORPORATION");
  EXPECT_EQ(Slot(tiff.hit, 3).substr(0, 10), "2020:01:02");

  const Outcome mp3 = RunLikeScan(disk, disk.Place(Mp3(12, "Some Band", "A Song"), 0), 54);
  EXPECT_EQ(mp3.hit.status, kHitSized);
  EXPECT_EQ(Slot(mp3.hit, 0), "Some Band");
  EXPECT_EQ(Slot(mp3.hit, 2), "A Song");

  // A JPEG whose EXIF IFD points back at IFD 0 still gives its make.
  Bytes jpeg;
  PutText(jpeg, 0, "\xFF\xD8\xFF\xE1");
  Tiff t;
  t.Ifd(8, {{271, 2, 6, 60}, {34665, 4, 1, 8}}, 0);
  PutText(t.b, 60, std::string_view("NIKON\0", 6));
  t.b.resize(80, 0);
  const uint16_t length = static_cast<uint16_t>(2 + 6 + t.b.size());
  jpeg.push_back(static_cast<uint8_t>(length >> 8));
  jpeg.push_back(static_cast<uint8_t>(length));
  PutText(jpeg, jpeg.size(), std::string_view("Exif\0\0", 6));
  jpeg.insert(jpeg.end(), t.b.begin(), t.b.end());
  PutText(jpeg, jpeg.size(), std::string_view("\xFF\xDA\x00\x02\x12\x34\xFF\xD9", 8));
  const Outcome photo = RunLikeScan(disk, disk.Place(jpeg, 0), 46);
  EXPECT_EQ(photo.hit.status, kHitSized);
  EXPECT_EQ(photo.hit.size, jpeg.size());
  EXPECT_EQ(photo.hit.type_code, 46u);
  EXPECT_EQ(Slot(photo.hit, 0), "NIKON");
}

// A JPEG whose end marker lies beyond 48 MiB of data is rejected once the window is full.
TEST(SizeRulesOnCraftedFiles, JpegWithoutEndWithinTheWindowIsRejected) {
  Disk disk(7);
  Bytes jpeg;
  PutText(jpeg, 0, std::string_view("\xFF\xD8\xFF\xDA\x00\x02", 6));
  jpeg.resize(7 * kBufferBytes - 4096, 0x00);
  const uint64_t lba = disk.Place(jpeg, 8);
  CarvedHit hit;
  hit.type_code = 46;
  hit.lba = lba;
  EXPECT_EQ(RunSizeRule(hit, disk.Buffers(0, 1)), kHitDeferred);
  EXPECT_EQ(RunSizeRule(hit, disk.Buffers(0, 6)), kHitRejected);
}

}  // namespace
}  // namespace salvor
