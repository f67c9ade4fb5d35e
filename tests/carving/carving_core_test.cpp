// Signature carving: the matcher, hits that wait for later blocks and the read window,
// and the files carved hits become.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "carving/carved_files.h"
#include "carving/carver.h"
#include "carving/catalogue.h"
#include "carving/signature_matcher.h"
#include "fs/exfat_builder.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/signature_stage.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using Sector = std::array<uint8_t, 512>;

// A sector of text filler with `head` at `at`.
Sector SectorWith(std::string_view head, size_t at = 0) {
  Sector s;
  s.fill('x');
  std::memcpy(s.data() + at, head.data(), head.size());
  return s;
}

uint8_t Match(const Sector& s, uint64_t lba = 1000) {
  SignatureMemory memory;
  return MatchSignature(s.data(), lba, memory);
}

TEST(SignatureMatcher, LeadingBytesGiveTheirType) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view head;
    size_t at;
    uint8_t code;
  };
  const Case cases[] = {
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv, 0, 36},
      {"\x00\x01\x00\x00Standard Jet DB"sv, 0, 77},
      {"\x00\x01\x00\x00Standard ACE DB"sv, 0, 78},
      {"%PDF-1.7"sv, 0, 40},
      {"\x89PNG\r\n\x1A\n"sv, 0, 44},
      {"GIF89a"sv, 0, 45},
      {"GIF89b"sv, 0, kNoTypeCode},
      {"\xFF\xD8\xFF\xE1"sv, 0, 46},
      {"\xFF\xD8\xFF\x00"sv, 0, kNoTypeCode},
      {"BM\x36\x00\x0C\x00\x00\x00\x00\x00\x36\x00\x00\x00\x28\x00"sv, 0, 48},
      {"II*\x00"sv, 0, 51},
      {"MM\x00*"sv, 0, 51},
      {"ID3\x03"sv, 0, 54},
      {"ID3\x05"sv, 0, kNoTypeCode},
      {"PK\x03\x04"sv, 0, 61},
      {"Rar!\x1A\x07\x00"sv, 0, 62},
      {"7z\xBC\xAF\x27"sv, 0, 60},
      {"RIFF\x10\x00\x00\x00WAVEfmt "sv, 0, 147},
      {"\x00\x00\x00\x18"
       "ftypisom"sv,
       0, 72},
      {"\x00\x00\x00\x18"
       "ftyp3gp4"sv,
       0, 68},
      {"\x00\x00\x00\x18"
       "ftypM4A "sv,
       0, 69},
      {"\x00\x00\x00\x18"
       "ftypM4V "sv,
       0, 71},
      {"\x00\x00\x00\x14"
       "ftypqt  "sv,
       0, 67},
      {"\x00\x00\x01\xBA\x44\x00\x04\x00"sv, 0, 82},
      {"MZ\x90\x00\x03\x00"sv, 0, 74},
      {"MZ\x90\x03"sv, 0, kNoTypeCode},
      {"AC1018\x00\x00"sv, 0, 75},
      {"AC1019\x00\x00"sv, 0, kNoTypeCode},
      {"abc{\\rtf1"sv, 0, 164},
      {"\r\n\r\n<html>"sv, 0, 79},
      {"\r\n<body>"sv, 0, kNoTypeCode},
      {"l version"sv, 0, 79},
      {"\xCA\xFE\xBA\xBE"sv, 0, 148},
      {"\x1A\x45\xDF\xA3"sv, 0, 86},
      // Nothing behind four zero bytes or eight 7F bytes counts, whatever follows.
      {"\x00\x00\x00\x00"
       "ftypisom"sv,
       0, kNoTypeCode},
      {"\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F"
       "ftypisom"sv,
       0, kNoTypeCode},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(SectorWith(c.head, c.at)), c.code)
        << "head " << testing::PrintToString(std::string(c.head));
  }
}

TEST(SignatureMatcher, FatTableSector) {
  Sector s{};
  const uint8_t head[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0x03, 0, 0, 0};
  std::memcpy(s.data(), head, sizeof head);
  EXPECT_EQ(Match(s), 228);
  s[8] = 0x01;  // a cluster pointing at 1 is no table
  EXPECT_EQ(Match(s), kNoTypeCode);
}

Sector ExfatDirSector(const std::u16string& name) {
  std::vector<uint8_t> bytes;
  test::Append(bytes, test::MakeSet({.name = name, .cluster = 9, .size = 100}));
  Sector s{};
  std::memcpy(s.data(), bytes.data(), std::min(bytes.size(), s.size()));
  return s;
}

// A run of directory sectors is one hit, at its first sector; a sector after a gap starts
// another; the memory is the scan's, so a new scan sees the same hits.
TEST(SignatureMatcher, ExfatDirectoryRunsGiveOneHit) {
  const Sector s = ExfatDirSector(u"holiday.jpg");
  SignatureMemory memory;
  std::vector<uint8_t> codes;
  for (uint64_t lba : {100, 101, 102, 200}) codes.push_back(MatchSignature(s.data(), lba, memory));
  EXPECT_EQ(codes, (std::vector<uint8_t>{231, kNoTypeCode, kNoTypeCode, 231}));
  memory.Reset();
  EXPECT_EQ(MatchSignature(s.data(), 201, memory), 231);
}

TEST(ReadWindow, FollowsOnlyConsecutiveBlocks) {
  constexpr uint64_t B = kCarveBlockSectors;
  struct Case {
    std::vector<uint64_t> blocks;  // block LBAs in the order they arrive
    uint64_t first;
    uint32_t count;
  };
  const Case cases[] = {
      {{0}, 0, 1},
      {{0, B, 2 * B}, 0, 3},
      {{0, B, 2 * B, 3 * B, 4 * B, 5 * B}, 0, 6},
      {{0, B, 2 * B, 3 * B, 4 * B, 5 * B, 6 * B}, B, 6},              // the sixth shifts the window
      {{0, B, 2 * B, 3 * B, 4 * B, 5 * B, 6 * B + 8}, 6 * B + 8, 1},  // off the grid
      {{0, B, 3 * B}, 3 * B, 1},                                      // a skipped block
      {{4 * B, 2 * B}, 2 * B, 1},                                     // going back
      {{0, B, B}, B, 1},                                              // the same again
  };
  ReadWindow window;
  std::vector<uint8_t> block(kCarveBlockBytes);
  for (const Case& c : cases) {
    window.Allocate();
    for (uint64_t lba : c.blocks) {
      std::memcpy(block.data(), &lba, sizeof lba);  // each block marks its first sector
      window.Add(block.data(), lba);
    }
    EXPECT_EQ(window.FirstLba(), c.first);
    ASSERT_EQ(window.BlockCount(), c.count);
    const HitData data = window.Data();
    ASSERT_EQ(data.length, c.count * kCarveBlockBytes);
    for (uint32_t i = 0; i < c.count; ++i) {
      uint64_t mark;
      std::memcpy(&mark, data.bytes + i * kCarveBlockBytes, sizeof mark);
      EXPECT_EQ(mark, c.first + i * B) << "block " << i;
    }
  }
}

std::vector<uint8_t> ReadSample(const std::string& name) {
  const auto dir = test::CorpusDir();
  std::ifstream in(*dir / "samples" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the signature stage over `image` block by block as the scan does, keeping each
// block's hits.
struct StageRun {
  std::vector<HitList> found;
  ScanProgressRecord counters;
};
StageRun RunStage(const std::vector<uint8_t>& image, SignatureStage& stage) {
  StageRun run;
  const uint64_t blocks = image.size() / kCarveBlockBytes;
  run.found.resize(blocks);
  PartInfo device;
  device.sector_count = image.size() / 512;
  ScanSettings settings;
  settings.show_while_scanning = 0;
  stage.SetBlockLists(
      [&run](uint64_t b) { return b < run.found.size() ? &run.found[b] : nullptr; });
  stage.ScanStarts(device, settings);
  for (uint64_t b = 0; b < blocks; ++b) {
    HitList hits;
    const uint8_t* data = image.data() + b * kCarveBlockBytes;
    BlockContext context{data, b * kCarveBlockSectors, &device, &settings,
                         hits, run.counters,           0,       nullptr};
    for (uint64_t i = 0; i < kCarveBlockSectors; ++i)
      stage.Sector(data + i * 512, context.lba + i, context);
    stage.BlockDone(context);
    run.found[b] = std::move(hits);
  }
  stage.ScanEnds();
  return run;
}

const HitEntry* HitAt(const StageRun& run, uint64_t lba) {
  for (const HitList& list : run.found)
    for (const HitEntry& hit : list)
      if (hit.lba == lba) return &hit;
  return nullptr;
}

// Files that cross the end of an 8 MiB block are sized once the next block arrives, and
// the entry recorded when they began to wait takes the final status and size.
TEST(SignatureStage, FilesAcrossBlockEndsGetTheirSize) {
  SALVOR_REQUIRE_CORPUS();
  const std::vector<uint8_t> jpg = ReadSample("fixture.jpg");
  const std::vector<uint8_t> docx = ReadSample("fixture.docx");
  const std::vector<uint8_t> wav = ReadSample("fixture.wav");
  ASSERT_FALSE(jpg.empty() || docx.empty() || wav.empty());
  std::vector<uint8_t> image(3 * kCarveBlockBytes, 0);
  struct Placed {
    const std::vector<uint8_t>* bytes;
    uint64_t lba;
    uint8_t code;
  };
  const Placed placed[] = {
      {&jpg, kCarveBlockSectors - 8, 46},         // all but 4 KiB in the second block
      {&docx, 2 * kCarveBlockSectors - 1, 37},    // one sector in the first
      {&wav, 2 * kCarveBlockSectors + 4096, 53},  // wholly inside the last block
  };
  for (const Placed& p : placed)
    std::memcpy(image.data() + p.lba * 512, p.bytes->data(), p.bytes->size());
  SignatureStage stage(true);
  const StageRun run = RunStage(image, stage);
  for (const Placed& p : placed) {
    const HitEntry* hit = HitAt(run, p.lba);
    ASSERT_NE(hit, nullptr) << p.lba;
    EXPECT_EQ(hit->status, kHitSized) << p.lba;
    EXPECT_EQ(hit->type_code, p.code) << p.lba;
    EXPECT_EQ(hit->size, p.bytes->size()) << p.lba;
  }
  EXPECT_EQ(stage.State().PendingCount(), 0u);
}

// A little-endian TIFF whose only strip ends 3 MiB in, made by a camera: its rule reads
// far ahead, so the hit waits several blocks and ends as the camera's RAW type.
std::vector<uint8_t> CameraTiff() {
  std::vector<uint8_t> t(0x300000, 0);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&t[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&t[at], &v, 4); };
  std::memcpy(t.data(), "II*\0", 4);
  put32(4, 8);
  put16(8, 3);
  const struct {
    uint16_t tag, type;
    uint32_t count, value;
  } entries[] = {{0x010F, 2, 6, 64}, {0x0111, 4, 1, 0x100000}, {0x0117, 4, 1, 0x200000}};
  for (size_t i = 0; i < 3; ++i) {
    const size_t at = 10 + i * 12;
    put16(at, entries[i].tag);
    put16(at + 2, entries[i].type);
    put32(at + 4, entries[i].count);
    put32(at + 8, entries[i].value);
  }
  put32(10 + 36, 0);
  std::memcpy(&t[64], "Canon", 6);
  for (size_t i = 0x100000; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 7 + 1);
  return t;
}

TEST(SignatureStage, CameraFileWaitsAndKeepsItsRefinedType) {
  const std::vector<uint8_t> tiff = CameraTiff();
  std::vector<uint8_t> image(7 * kCarveBlockBytes, 0);
  const uint64_t lba = 300;
  std::memcpy(image.data() + lba * 512, tiff.data(), tiff.size());
  SignatureStage stage(true);
  const StageRun run = RunStage(image, stage);
  const HitEntry* hit = HitAt(run, lba);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->status, kHitSized);
  EXPECT_EQ(hit->type_code, 49);
  EXPECT_EQ(hit->size, tiff.size());
}

TEST(CarvedFiles, UnknownSizesRunToTheNextHit) {
  constexpr uint64_t kLimit = kUnknownSizeLimitSectors * 512;
  struct Case {
    HitList hits;
    uint64_t region_end;
    std::vector<uint64_t> sizes;
  };
  const Case cases[] = {
      {{{44, 0, 1000, 0, nullptr}, {46, 5, 1300, 7000, nullptr}}, 0, {153600, 7000}},
      {{{44, 0, 1000, 0, nullptr}, {46, 5, 4'001'000, 7000, nullptr}}, 0, {kLimit, 7000}},
      // Marks inside a file are passed over; structures are not.
      {{{44, 0, 10, 0, nullptr}, {201, 0, 12, 0, nullptr}, {228, 5, 20, 512, nullptr}},
       0,
       {5120, 0, 512}},
      // Only marks follow: the region's end limits it.
      {{{44, 0, 10, 0, nullptr}, {201, 0, 12, 0, nullptr}}, 110, {51200, 0}},
      // A successor at the same sector gives nothing; the last entry waits for its own.
      {{{44, 0, 10, 0, nullptr}, {45, 0, 10, 0, nullptr}}, 500, {0, 0}},
  };
  for (const Case& c : cases) {
    HitList hits = c.hits;
    ResolveUnknownSizes(hits, c.region_end);
    std::vector<uint64_t> sizes;
    for (const HitEntry& h : hits) sizes.push_back(h.size);
    EXPECT_EQ(sizes, c.sizes);
  }
}

TEST(CarvedFiles, NestedHitsOfTheSameTypeGo) {
  HitList hits = {
      {46, kHitSized, 100, 100 * 512, nullptr},  // sectors 100..199
      {46, kHitSized, 120, 10 * 512, nullptr},   // inside: goes
      {44, kHitSized, 130, 10 * 512, nullptr},   // another type: stays
      {46, kHitSized, 195, 10 * 512, nullptr},   // runs past the end: stays
      {46, kHitNoSizeRule, 150, 0, nullptr},     // not sized: stays
  };
  SuppressNestedHits(hits);
  std::vector<uint64_t> lbas;
  for (const HitEntry& h : hits) lbas.push_back(h.lba);
  EXPECT_EQ(lbas, (std::vector<uint64_t>{100, 130, 195, 150}));
}

class CarvedNames : public testing::Test {
 protected:
  static void SetUpTestSuite() { BuildCatalogue(); }
};

TEST_F(CarvedNames, NamesFromSectorTypeAndTexts) {
  EXPECT_EQ(MakeCarvedName(36, 0x2000, nullptr), u"2000.doc");
  EXPECT_EQ(MakeCarvedName(74, 0x2000, nullptr), std::nullopt);
  EXPECT_EQ(MakeCarvedName(kUnknownRiffType, 0x10, nullptr), u"10.riff");
  const auto photo = BuildAnnotation(u"Canon", u"Canon EOS 5D", u"", u"2013:05:12 10:20:30");
  EXPECT_EQ(MakeCarvedName(46, 0x2C40, photo.get()), u"Canon__Canon EOS 5D__2013_05_12__2c40.jpg");
  // Texts only name documents, archives, photos and songs.
  EXPECT_EQ(MakeCarvedName(60, 0x2C40, photo.get()), u"2c40.7z");
}

size_t Utf8Length(const std::u16string& text) {
  size_t n = 0;
  for (char16_t c : text) n += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
  return n;
}

TEST_F(CarvedNames, LongTextsAreCutToTheNameLimit) {
  const std::u16string ideographs(30, u'\u6587');  // three bytes each in UTF-8
  const auto note = BuildAnnotation(u".hidden" + std::u16string(24, u'a'), ideographs,
                                    ideographs + ideographs, u"2020:01:01");
  const auto name = MakeCarvedName(36, 0xABCDEF12345ULL, note.get());
  ASSERT_TRUE(name);
  EXPECT_LE(Utf8Length(*name), kCarvedNameLimitBytes);
  EXPECT_GT(Utf8Length(*name), kCarvedNameLimitBytes - 3);
  EXPECT_NE(name->front(), u'.');
  EXPECT_TRUE(name->ends_with(u"__abcdef12345.doc") || name->ends_with(u"abcdef12345.doc"));
  EXPECT_EQ(name->substr(0, 7), u"_hidden");
  for (char16_t c : *name) EXPECT_TRUE(c < 0x80 || c == u'\u6587');
}

TEST_F(CarvedNames, HitsBecomeFilesInTheirFolders) {
  NodeTable table;
  table.CreateRootAndLost();
  CarvedFileAdder adder([&table](FileNode node) { return AddCarvedNode(table, std::move(node)); });
  const HitList hits = {
      {36, kHitSized, 0x2000, 1024, nullptr},
      {87, kHitSized, 0x3000, 2048, nullptr},
      {67, kHitSized, 0x4000, 4096, nullptr},
      {74, kHitNoSizeRule, 0x5000, 512, nullptr},  // executables are never listed
      {46, kHitDeferred, 0x6000, 0, nullptr},      // still waiting
      {46, kHitRejected, 0x7000, 0, nullptr},
      {228, kHitSized, 0x8000, 512, nullptr},  // a structure
  };
  adder.AddHitsAsFiles(hits);
  // The same movie reported again straight away is not listed twice.
  EXPECT_FALSE(adder.AddHitAsFile(67, 0x4000, 4096, nullptr));
  std::vector<std::pair<uint32_t, std::u16string>> files;
  table.ForEachNode([&](FileNode& node) {
    if (node.IsFile()) files.emplace_back(node.parent, *node.name);
  });
  const std::vector<std::pair<uint32_t, std::u16string>> expected = {
      {kTypeWordFolder, u"2000.doc"}, {kTypeExcelFolder, u"3000.xls"}, {67, u"4000.mov"}};
  EXPECT_EQ(files, expected);
  const FileNode* doc = table.LookupNode(ResultSet::kCarvedFirstNumber);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->type_code, 36);
  EXPECT_EQ(doc->start_lba, 0x2000u);
  ASSERT_NE(table.LookupNode(kTypeWordFolder), nullptr);
  EXPECT_EQ(table.LookupNode(46), nullptr);
}

}  // namespace
}  // namespace salvor
