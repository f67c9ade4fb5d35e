// exFAT directory-entry tests, the entry-set walk, and the summaries and size rule of
// directory runs found by the scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/packed_time.h"
#include "fs/exfat/exfat_dir_run.h"
#include "fs/exfat/exfat_entries.h"
#include "fs/exfat_builder.h"

namespace salvor {
namespace {

using test::Append;
using test::Entry;
using test::LabelEntry;
using test::MakeSet;
using test::SetSpec;

// Pads the entries to one 512-byte sector with zeros; anything past 512 bytes is cut off.
std::vector<uint8_t> Sector(const std::vector<uint8_t>& entries) {
  std::vector<uint8_t> s(entries.begin(), entries.end());
  s.resize(512, 0);
  return s;
}

TEST(ExfatEntryTests, LabelEntry) {
  struct Case {
    const char* what;
    Entry entry;
    bool expected;
  };
  Entry dirty = LabelEntry(u"ABC");
  // Byte 31 is the last byte of the 32-byte entry, past the label's characters.
  dirty[31] = 1;
  Entry nul = LabelEntry(u"ABC");
  nul[4] = 0;
  nul[5] = 0;
  Entry longCount = LabelEntry(u"");
  // A character count of 16 is rejected.
  longCount[1] = 16;
  Entry deleted = LabelEntry(u"X");
  // A label entry marked deleted is still accepted as a label.
  deleted[0] = 0x03;
  Entry other = LabelEntry(u"X");
  other[0] = 0x85;
  const Case cases[] = {
      {"plain", LabelEntry(u"SalvorExFAT"), true},
      {"empty label", LabelEntry(u""), true},
      {"deleted label", deleted, true},
      {"bytes behind the characters", dirty, false},
      {"NUL among the counted characters", nul, false},
      {"count of 16", longCount, false},
      {"not a label type", other, false},
  };
  // Each case prints its description when it fails.
  for (const Case& c : cases) EXPECT_EQ(IsExfatLabelEntry(c.entry), c.expected) << c.what;
}

TEST(ExfatEntryTests, DirectorySectorTests) {
  test::ExfatImage image(0, 3, 64);
  std::vector<uint8_t> root = image.RootStart(u"Vol");
  Append(root, MakeSet({.name = u"photo.jpg", .cluster = 10, .size = 5000}));
  EXPECT_TRUE(IsExfatRootStart(Sector(root)));
  EXPECT_TRUE(IsExfatDirEntries(0, Sector(root)));
  EXPECT_FALSE(IsExfatDirEntries(16, Sector(root)));

  std::vector<uint8_t> plain;
  Append(plain, MakeSet({.name = u"a.txt", .cluster = 7, .size = 10}));
  Append(plain, MakeSet({.name = u"b.txt", .deleted = true, .cluster = 8, .size = 10}));
  EXPECT_TRUE(IsExfatDirEntries(0, Sector(plain)));
  EXPECT_FALSE(IsExfatRootStart(Sector(plain)));

  // A name entry where the stream belongs.
  std::vector<uint8_t> wrong = plain;
  // Each entry is 32 bytes, so byte 32 is the type byte of the second entry.
  wrong[32] = 0xC1;
  EXPECT_FALSE(IsExfatDirEntries(0, Sector(wrong)));
  // A label inside an open set.
  std::vector<uint8_t> label;
  auto set = MakeSet({.name = u"a.txt", .cluster = 7, .size = 10});
  // Only the set's first entry is appended, so the label lands inside a set that is still open.
  Append(label, set[0]);
  Append(label, LabelEntry(u"X"));
  EXPECT_FALSE(IsExfatDirEntries(0, Sector(label)));
  // An unknown type.
  std::vector<uint8_t> unknown = plain;
  // The first entry's type byte is overwritten.
  unknown[0] = 0x20;
  EXPECT_FALSE(IsExfatDirEntries(0, Sector(unknown)));
  // Zeros hold no set.
  EXPECT_FALSE(IsExfatDirEntries(0, std::vector<uint8_t>(512, 0)));

  // One long set that fills the whole sector: the loose-set test decides.
  auto longSet = MakeSet({.name = std::u16string(14 * 15, u'n'), .cluster = 9, .size = 1});
  std::vector<uint8_t> loose;
  for (size_t i = 0; i < 16; ++i) Append(loose, longSet[i]);
  EXPECT_TRUE(IsExfatDirEntries(0, loose));
  EXPECT_TRUE(IsLooseExfatSet(loose));
  std::vector<uint8_t> twoFiles = loose;
  // Byte 160 is the type byte of the sixth entry; this is enough to make IsLooseExfatSet reject
  // the sector.
  twoFiles[5 * 32] = 0x85;
  EXPECT_FALSE(IsLooseExfatSet(twoFiles));
}

TEST(ExfatEntryTests, WalkAssemblesSetsAndCutsLongNames) {
  std::vector<uint8_t> dir;
  Append(dir, MakeSet({.name = u"kept.txt", .cluster = 5, .size = 77}));
  // Cut short by a new file entry: abandoned.
  auto cut = MakeSet({.name = u"cut.txt", .cluster = 6, .size = 1});
  // Only the set's first entry goes in; the next set's first entry then cuts this one short.
  Append(dir, cut[0]);
  Append(dir, MakeSet({.name = std::u16string(300, u'x'), .deleted = true, .cluster = 9}));
  Append(dir, test::TypeEntry(0xA0));  // other types are passed over
  Append(dir, MakeSet({.name = u"dir", .dir = true, .flags = 1, .cluster = 12, .size = 4096}));
  // A zero type stops the walk, so the set after it is never reported.
  Append(dir, test::TypeEntry(0x00));
  Append(dir, MakeSet({.name = u"after-end.txt", .cluster = 13, .size = 1}));

  std::vector<ExfatEntrySet> sets;
  WalkExfatEntrySets(dir, ExfatWalkMode::kDirectory, [&](const ExfatEntrySet& s) {
    sets.push_back(s);
    return true;
  });
  // The three sets expected are "kept.txt", the long deleted name and "dir". "cut.txt" is
  // abandoned and "after-end.txt" lies past the zero entry.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].name, u"kept.txt");
  EXPECT_EQ(sets[0].size, 77u);
  EXPECT_EQ(sets[0].first_cluster, 5u);
  EXPECT_FALSE(sets[0].deleted);
  // By the unpacking rule shown in PackedTimeOfTimestamp, these fields give 2024-07-01 06:00:00.
  EXPECT_EQ(sets[0].created, ExfatPackedTime(6 << 11, (44 << 9) | (7 << 5) | 1));
  // 18 name entries: the 18th would pass 259 characters, so 255 are kept.
  EXPECT_EQ(sets[1].name, std::u16string(255, u'x'));
  EXPECT_TRUE(sets[1].deleted);
  EXPECT_EQ(sets[2].name, u"dir");
  EXPECT_TRUE(sets[2].directory);
  EXPECT_EQ(sets[2].stream_flags, 1);
}

TEST(ExfatEntryTests, PackedTimeOfTimestamp) {
  // Time fields: hour 13, minute 45, and 15 two-second units. Date fields: 42 years past 1980,
  // month 2, day 28. Together they unpack to 2022-02-28 13:45:30.
  const uint32_t t = ExfatPackedTime((13 << 11) | (45 << 5) | 15, (42 << 9) | (2 << 5) | 28);
  const TimeFields f = UnpackTime(t);
  EXPECT_EQ(f, (TimeFields{2022, 2, 28, 13, 45, 30}));
  // All-zero date and time fields pack to 0.
  EXPECT_EQ(ExfatPackedTime(0, 0), 0u);
}

// Gives each name a type code by its suffix; ".jpg" gets 46, the code used for photo probes
// elsewhere in these tests.
uint32_t TypeByExtension(std::u16string_view name) {
  if (name.ends_with(u".jpg")) return 46;
  if (name.ends_with(u".zip")) return 61;
  if (name.ends_with(u".txt")) return 100;
  return 234;
}

TEST(ExfatDirRun, SummaryProbesPictureFilesAndSubdirectories) {
  std::vector<uint8_t> run;
  const uint16_t early = (40 << 9) | (1 << 5) | 2;
  Append(run, MakeSet({.name = u"a.jpg", .cluster = 100, .size = 2345678}));
  Append(run, MakeSet({.name = u"sub", .dir = true, .cluster = 50, .size = 32768, .date = early}));
  Append(run, MakeSet({.name = u"big", .dir = true, .cluster = 300, .size = 65536}));
  Append(run, MakeSet({.name = u"odd", .dir = true, .cluster = 301, .size = 5000}));
  Append(run, MakeSet({.name = u"notes.txt", .cluster = 200, .size = 10}));
  const ExfatDirSummary s = SummarizeExfatDirRun(run, 777, TypeByExtension);
  EXPECT_EQ(s.shape, 2u);
  EXPECT_EQ(s.lba, 777u);
  // Five sets of three entries with short names make 15 entries, or 480 bytes, which fits in one
  // sector.
  EXPECT_EQ(s.sectors, 1u);  // 15 entries
  // Clusters 100, 50, 300, 301 and 200 give a lowest of 50 and a highest of 301.
  EXPECT_EQ(s.lowest_cluster, 50u);
  EXPECT_EQ(s.highest_cluster, 301u);
  EXPECT_EQ(s.earliest_created, ExfatPackedTime(6 << 11, early));
  // The 5000-byte "odd" directory counts neither as the smallest size nor as a probe; only "sub"
  // has the 32768-byte size.
  EXPECT_EQ(s.smallest_dir_size, 32768u);
  EXPECT_EQ(s.smallest_dir_count, 1u);
  // The three probes are the jpg, "sub" and "big"; "notes.txt" (type 100) and "odd" are not
  // probed.
  ASSERT_EQ(s.probe_count, 3u);
  EXPECT_EQ(s.probes[0],
            (ExfatProbe{46, 100, 2345678, ExfatPackedTime(6 << 11, (44 << 9) | (7 << 5) | 1)}));
  EXPECT_EQ(s.probes[1].type_code, kExfatDirProbeCode);
  EXPECT_EQ(s.probes[1].size, 32768u);
  EXPECT_EQ(s.probes[2].size, 65536u);

  // Once 8 probes exist a deleted zip is not probed; a live one still is.
  std::vector<uint8_t> many;
  for (uint32_t i = 0; i < 8; ++i)
    Append(many, MakeSet({.name = u"p" + std::u16string(1, u'0' + i) + u".jpg",
                          .cluster = 10 + i,
                          .size = 1000}));
  Append(many, MakeSet({.name = u"gone.zip", .deleted = true, .cluster = 30, .size = 5}));
  Append(many, MakeSet({.name = u"here.zip", .cluster = 31, .size = 5}));
  const ExfatDirSummary m = SummarizeExfatDirRun(many, 0, TypeByExtension);
  // The eight jpgs take probes 0..7; the deleted zip is skipped, and the live zip becomes probe 8.
  ASSERT_EQ(m.probe_count, 9u);
  EXPECT_EQ(m.probes[8].first_cluster, 31u);

  std::array<uint8_t, ExfatDirSummary::kBytes> bytes{};
  EncodeExfatDirSummary(s, bytes);
  // Encoding and then decoding must give back an equal summary.
  EXPECT_EQ(DecodeExfatDirSummary(bytes), s);
  // Writing 25 at byte 348 makes the decoder refuse the buffer.
  bytes[348] = 25;
  EXPECT_FALSE(DecodeExfatDirSummary(bytes));
  // A buffer cut to 351 bytes is also refused.
  EXPECT_FALSE(DecodeExfatDirSummary(std::span<const uint8_t>(bytes).first(351)));
}

TEST(ExfatDirRun, SizeRuleReadsOnWhileTheLastSectorHoldsEntries) {
  // 20 sectors of entry sets (104 of three entries, 2 of four), then zeros.
  std::vector<uint8_t> run;
  // 104 sets of three entries plus 2 sets of four (the 19-character name takes two name entries)
  // make 320 entries. At 32 bytes each that is 10240 bytes, or 20 sectors.
  for (int i = 0; i < 104; ++i) Append(run, MakeSet({.name = u"f.bin", .cluster = 10, .size = 1}));
  for (int i = 0; i < 2; ++i)
    Append(run, MakeSet({.name = u"a-longer-name-of-20", .cluster = 10, .size = 1}));
  ASSERT_EQ(run.size(), 20u * 512);
  run.resize(64 * 512, 0);

  std::vector<uint32_t> lengths;
  // Records each requested length and copies at most that many bytes from the run.
  auto reader = [&](uint32_t length, std::vector<uint8_t>& out) {
    lengths.push_back(length);
    out.assign(run.begin(), run.begin() + std::min<size_t>(length, run.size()));
    return kHitBytesCopied;
  };
  uint32_t readLength = 0;
  ExfatDirSummary summary;
  // Reads grow by 8 sectors: 8 and 16 sectors both end in entries. The 24-sector read ends in
  // zeros, so the size settles at 20 sectors.
  EXPECT_EQ(ExfatDirRunSize(900, readLength, reader, summary, TypeByExtension), kHitSizeKnown);
  EXPECT_EQ(lengths, (std::vector<uint32_t>{4096, 8192, 12288}));
  EXPECT_EQ(summary.sectors, 20u);
  EXPECT_EQ(summary.lba, 900u);

  // The reader's refusal is the rule's answer.
  uint32_t again = 0;
  // The type function is left out here, and the reader's deferral is passed back as the rule's
  // result.
  EXPECT_EQ(
      ExfatDirRunSize(
          900, again, [](uint32_t, std::vector<uint8_t>&) { return kHitBytesDeferred; }, summary),
      kHitBytesDeferred);
}

}  // namespace
}  // namespace salvor
