// The moov sample-table parser with its bounds, the moov and computed-run rules, and the
// alignment of sample tables with disk positions into extents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "carving/size_rules.h"
#include "carving/video_marks.h"
#include "results/node_table.h"
#include "scan/scan_session.h"
#include "support/test_support.h"
#include "video/mp4_rebuild.h"

namespace salvor {
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

Bytes Atom(const std::string& type, const Bytes& content, int64_t size_change = 0) {
  Bytes b;
  Put32(b, static_cast<uint32_t>(8 + content.size() + size_change));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), content.begin(), content.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes Table(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) Put32(b, w);
  return b;
}

struct TrackTables {
  std::string handler = "vide";
  uint32_t samples = 10;
  uint32_t samples_per_chunk = 2;
  uint32_t sample_size = 100;  // every sample, written as a table
  bool fixed_size = false;
  uint32_t first_offset = 48;
  uint32_t chunk_gap = 1000;
};

Bytes Track(const TrackTables& t) {
  const uint32_t chunks = (t.samples + t.samples_per_chunk - 1) / t.samples_per_chunk;
  Bytes stsz = Table({0, t.fixed_size ? t.sample_size : 0, t.samples});
  if (!t.fixed_size)
    for (uint32_t i = 0; i < t.samples; ++i) Put32(stsz, t.sample_size);
  Bytes stco = Table({0, chunks});
  for (uint32_t c = 0; c < chunks; ++c) Put32(stco, t.first_offset + c * t.chunk_gap);
  Bytes hdlr = Table({0, 0});
  hdlr.insert(hdlr.end(), t.handler.begin(), t.handler.end());
  Put32(hdlr, 0);
  const Bytes stbl = Atom("stbl", Cat({Atom("stsc", Table({0, 1, 1, t.samples_per_chunk, 1})),
                                       Atom("stsz", stsz), Atom("stco", stco)}));
  return Atom("trak", Atom("mdia", Cat({Atom("hdlr", hdlr), Atom("minf", stbl)})));
}

Bytes Moov(const Bytes& content) {
  // mvhd version 0: created 2,082,873,600 + 1,000,000,000 seconds, 30 s at scale 1000.
  const Bytes mvhd = Table({0, 2'082'873'600u + 1'000'000'000u, 0, 1000, 30000});
  return Atom("moov", Cat({Atom("mvhd", mvhd), content}));
}

TEST(MoovParse, VideoSampleOffsetsFollowChunksAndSizes) {
  TrackTables video;
  video.samples = 1000;
  video.samples_per_chunk = 3;
  TrackTables sound;
  sound.handler = "soun";
  sound.samples = 7;
  sound.first_offset = 900;
  // The sound track comes first: its tables must not leak into the video's.
  const MoovSummary s = ParseMoov(Moov(Cat({Track(sound), Track(video)})));
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.samples.size(), 1000u);
  EXPECT_EQ(s.samples[0], 48u);
  EXPECT_EQ(s.samples[1], 148u);
  EXPECT_EQ(s.samples[2], 248u);
  EXPECT_EQ(s.samples[3], 1048u);
  EXPECT_EQ(s.samples[999], 48u + 333 * 1000);
  EXPECT_EQ(s.seconds, 30u);
  EXPECT_NE(s.created, 0u);
}

TEST(MoovParse, HostileTablesAreRejected) {
  TrackTables few;
  few.samples = 4;
  TrackTables fixed_huge;
  fixed_huge.fixed_size = true;
  fixed_huge.samples = 0x100001;
  struct Case {
    const char* name;
    Bytes moov;
  };
  const Bytes good = Track(TrackTables{});
  Bytes count_too_big = good;
  // The stco count (last table) claims more entries than its atom holds.
  const Bytes stco_big = Atom(
      "trak",
      Atom("mdia",
           Cat({Atom("hdlr", Cat({Table({0, 0}), Bytes{'v', 'i', 'd', 'e'}, Table({0})})),
                Atom("minf", Atom("stbl", Cat({Atom("stsc", Table({0, 1, 1, 2, 1})),
                                               Atom("stsz", Table({0, 100, 10})),
                                               Atom("stco", Table({0, 0x40000000, 48}))})))})));
  const Bytes stsc_down = Atom(
      "trak",
      Atom("mdia",
           Cat({Atom("hdlr", Cat({Table({0, 0}), Bytes{'v', 'i', 'd', 'e'}, Table({0})})),
                Atom("minf", Atom("stbl", Cat({Atom("stsc", Table({0, 2, 3, 2, 1, 2, 1, 2, 1})),
                                               Atom("stsz", Table({0, 100, 10})),
                                               Atom("stco", Table({0, 5, 1, 2, 3, 4, 5}))})))})));
  Bytes oversize_child = Moov(good);
  oversize_child[8 + 3] = 0xFF;  // mvhd claims more than the moov holds
  Bytes tiny_child = Moov(good);
  tiny_child[8 + 3] = 4;  // mvhd smaller than its own header
  Bytes truncated = Moov(good);
  truncated.resize(truncated.size() - 10);
  const Case cases[] = {
      {"fewer than five samples", Moov(Track(few))},
      {"fixed sample size repeated past the list limit", Moov(Track(fixed_huge))},
      {"chunk-offset count past its atom", Moov(stco_big)},
      {"chunk runs not ascending", Moov(stsc_down)},
      {"child larger than the moov", oversize_child},
      {"child smaller than a header", tiny_child},
      {"moov shorter than it says", truncated},
      {"no video track", Moov(Track(TrackTables{"soun"}))},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) EXPECT_FALSE(ParseMoov(c.moov).ok) << c.name;
  EXPECT_TRUE(ParseMoov(Moov(good)).ok);
}

TEST(MoovRule, FindsTheAtomAtItsOffsetAndIgnoresOversizedOnes) {
  TrackTables tables;
  tables.samples = 200;  // the moov reaches into a third sector
  const Bytes moov = Moov(Track(tables));
  Bytes disk(4096, 0);
  std::copy(moov.begin(), moov.end(), disk.begin() + 512 + 100);
  CarvedHit hit;
  hit.type_code = kMarkMoov;
  hit.lba = 1001;
  hit.read_offset = 100;
  ASSERT_EQ(RunSizeRule(hit, {disk.data(), disk.size(), 1000}), kHitSized);
  const auto* info = dynamic_cast<const MoovInfo*>(hit.mark.get());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->position, 1001u * 512 + 100);
  EXPECT_EQ(info->size, moov.size());
  EXPECT_EQ(info->samples.size(), 200u);

  // A moov that claims 40 MiB is no moov; one reaching past the data waits for it.
  Bytes big = disk;
  big[512 + 100] = 0x02;
  big[512 + 101] = 0x80;
  CarvedHit huge;
  huge.type_code = kMarkMoov;
  huge.lba = 1001;
  huge.read_offset = 100;
  EXPECT_EQ(RunSizeRule(huge, {big.data(), big.size(), 1000}), kHitRejected);
  CarvedHit cut;
  cut.type_code = kMarkMoov;
  cut.lba = 1001;
  cut.read_offset = 100;
  EXPECT_EQ(RunSizeRule(cut, {disk.data(), 512 + 512, 1000}), kHitDeferred);
}

TEST(UnitChains, LengthPrefixedUnitsAreFound) {
  // Amid noise, and right behind and inside runs of zeros (zero-filled units, a card's
  // unwritten space), which are crossed without losing the units at their ends.
  for (const uint8_t fill : {uint8_t{0xFF}, uint8_t{0}}) {
    SCOPED_TRACE(int{fill});
    Bytes span(0x10000, fill);
    // Units of 300, 20 and 5000 bytes back to back, then the fill.
    size_t at = 1000;
    for (uint32_t len : {300u, 20u, 5000u}) {
      span[at] = 0;
      span[at + 1] = 0;
      span[at + 2] = static_cast<uint8_t>(len >> 8);
      span[at + 3] = static_cast<uint8_t>(len);
      span[at + 4] = 0x41;  // a non-IDR slice
      at += 4 + len;
    }
    const auto chains = FindUnitChains(span);
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0], (SampleOffsetList{1000, 1304, 1328}));
  }
}

// A file of 40 samples in three runs (cluster 4096) placed out of order on the disk.
struct SplitVideo {
  SampleOffsetList offsets;
  std::vector<uint64_t> disk;
};

SplitVideo MakeSplit() {
  SplitVideo v;
  // Runs: file [0, 8192) at disk 100 KiB, [8192, 20480) at 400 KiB, [20480, end) at 40 KiB.
  auto place = [](uint64_t off) -> uint64_t {
    if (off < 8192) return 102400 + off;
    if (off < 20480) return 409600 + (off - 8192);
    return 40960 + (off - 20480);
  };
  for (uint32_t i = 0; i < 40; ++i) {
    const uint32_t off = 48 + i * 700 + (i % 3) * 13;
    v.offsets.push_back(off);
    v.disk.push_back(place(off));
  }
  return v;
}

TEST(Alignment, SamplesAreFoundAmongNoiseAndMissingOnesFilledIn) {
  const SplitVideo v = MakeSplit();
  std::vector<uint64_t> positions;
  for (size_t i = 0; i < v.disk.size(); ++i)
    if (i % 7 != 3) positions.push_back(v.disk[i]);  // some samples were not detected
  for (uint64_t noise = 1000; noise < 500000; noise += 3331) positions.push_back(noise);
  std::sort(positions.begin(), positions.end());
  const auto aligned = AlignSamples(v.offsets, positions);
  ASSERT_TRUE(aligned.has_value());
  EXPECT_EQ(*aligned, v.disk);

  // Too few positions line up: nothing is claimed.
  std::vector<uint64_t> sparse(positions.begin(), positions.begin() + 5);
  EXPECT_FALSE(AlignSamples(v.offsets, sparse).has_value());
}

// The second run ends after sample 29; a position of other data happens to lie where
// sample 31 would be had the run gone on. It is not taken for the sample, and the
// samples after the run's end are found in the run they are in.
TEST(Alignment, PositionWhereAnEndedRunWouldGoOnIsNotTaken) {
  const SplitVideo v = MakeSplit();
  std::vector<uint64_t> positions(v.disk.begin(), v.disk.end());
  positions.push_back(409600 - 8192 + v.offsets[31]);
  std::sort(positions.begin(), positions.end());
  const auto aligned = AlignSamples(v.offsets, positions);
  ASSERT_TRUE(aligned.has_value());
  EXPECT_EQ(*aligned, v.disk);
}

TEST(Extents, RunsEndOnClusterBoundariesAndTheMoovClosesTheFile) {
  const SplitVideo v = MakeSplit();
  VideoLayout layout;
  layout.ftyp_lba = 102400 / 512;
  layout.ftyp_size = 32;
  layout.mdat_position = 102400 + 40;
  const uint64_t mdat_end = 48 + 39 * 700 + 26 + 2000;
  layout.mdat_size = mdat_end - 40;
  layout.moov_size = 3000;
  layout.moov_position = 40960 + (mdat_end - 20480);  // right behind the mdat, last run
  const auto pieces = BuildVideoExtents(v.offsets, v.disk, layout);
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ(pieces->length, mdat_end + 3000);
  const std::vector<VideoExtent> want = {
      {102400 / 512, 8192 / 512},
      {409600 / 512, 12288 / 512},
      {40960 / 512, (pieces->length - 20480 + 511) / 512},
  };
  EXPECT_EQ(pieces->extents, want);

  // The moov in a run of its own elsewhere gets its own extent, from the cluster boundary
  // after the last sample.
  const uint64_t last_run_end = 28672;  // the first 4 KiB boundary after the last sample
  const uint64_t moov_run = 244 * 4096;
  layout.moov_position = moov_run + (mdat_end - last_run_end);
  const auto apart = BuildVideoExtents(v.offsets, v.disk, layout);
  ASSERT_TRUE(apart.has_value());
  ASSERT_EQ(apart->extents.size(), 4u);
  EXPECT_EQ(apart->extents[2], (VideoExtent{40960 / 512, (last_run_end - 20480) / 512}));
  EXPECT_EQ(
      apart->extents[3],
      (VideoExtent{moov_run / 512, (layout.moov_position + 3000 + 511) / 512 - moov_run / 512}));

  // Disk positions before their file offsets place nothing.
  std::vector<uint64_t> bad = v.disk;
  bad[0] = 10;
  EXPECT_FALSE(BuildVideoExtents(v.offsets, bad, layout).has_value());
}

// A file in three runs of 4 KiB clusters. Between sample 9 (file offset 6348) and sample
// 10 (20048) the data jumps from the first run to the second, and the boundaries 8192,
// 12288 and 16384 all lie between them; the file's true cut is 12288. The second run
// ends at 28672, the only boundary before sample 20 (28720).
TEST(Extents, DiskAnotherVideoHoldsForSureDecidesAnUnclearJoint) {
  SampleOffsetList offsets;
  std::vector<uint64_t> disk;
  const uint64_t d_a = 102400, d_b = d_a + 73 * 4096, d_c = d_a - 20 * 4096;
  for (uint32_t i = 0; i < 30; ++i) {
    const uint32_t off = i < 10   ? 48 + i * 700
                         : i < 20 ? 20048 + (i - 10) * 700
                                  : 28720 + (i - 20) * 700;
    offsets.push_back(off);
    disk.push_back((off < 12288 ? d_a : off < 28672 ? d_b : d_c) + off);
  }
  VideoLayout layout;
  layout.fast_start = true;
  layout.ftyp_lba = d_a / 512;
  layout.ftyp_size = 24;
  layout.mdat_position = d_a + 24;
  layout.mdat_size = offsets.back() + 700 - 24;
  const auto bytes = [](const VideoPieces& p) {
    uint64_t extents = 0, settled = 0;
    for (const VideoExtent& e : p.extents) extents += e.sectors * 512;
    for (const DiskRange& r : p.settled) settled += r.end - r.first;
    return std::make_pair(extents, settled);
  };

  // The last sample's sector is the last disk known; the tail after it (one sector here)
  // is the video's only by contiguity and settles nothing.
  const uint64_t tail = 512;

  // Nothing tells the boundaries apart: the roundest file offset (16384) is taken, and
  // what the three disagree about is settled for neither run: [8192, 16384) of the first
  // run's disk is left out.
  const ForeignSamples nothing = [](uint64_t, uint64_t) { return uint64_t{0}; };
  const auto open = BuildVideoExtents(offsets, disk, layout, nothing);
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->extents[0], (VideoExtent{d_a / 512, 16384 / 512}));
  EXPECT_EQ(open->extents[1], (VideoExtent{(d_b + 16384) / 512, (28672 - 16384) / 512}));
  EXPECT_EQ(bytes(*open).second, bytes(*open).first - 8192 - tail);
  for (const DiskRange& r : open->settled)
    EXPECT_TRUE(r.end <= d_a + 8192 || r.first >= d_a + 16384) << r.first;

  // Another video holds [8192, 12288) of the second run's disk and [12288, 16384) of the
  // first one's for sure: only 12288 is left, and all of the file but its tail is settled.
  const std::vector<DiskRange> others = {{d_b + 8192, d_b + 12288}, {d_a + 12288, d_a + 16384}};
  const ForeignSamples held = [&others](uint64_t first, uint64_t end) {
    uint64_t cost = 0;
    for (const DiskRange& r : others)
      if (r.first < end && first < r.end) cost += kConflict;
    return cost;
  };
  const auto settled = BuildVideoExtents(offsets, disk, layout, held);
  ASSERT_TRUE(settled.has_value());
  ASSERT_EQ(settled->extents.size(), 3u);
  EXPECT_EQ(settled->extents[0], (VideoExtent{d_a / 512, 12288 / 512}));
  EXPECT_EQ(settled->extents[1], (VideoExtent{(d_b + 12288) / 512, (28672 - 12288) / 512}));
  EXPECT_EQ(settled->extents[2].lba, (d_c + 28672) / 512);
  EXPECT_EQ(bytes(*settled).second, bytes(*settled).first - tail);
}

// The stretch after the last sample start is placed by contiguity alone. When another
// video holds that disk for sure, the run ends at the roundest cluster boundary before it
// and the rest goes whole into the first free stretch on the cluster grid after it, as a
// file system hands out its next free clusters.
TEST(Extents, TailRunningIntoAnotherVideoMovesToTheNextFreeStretch) {
  SampleOffsetList offsets;
  std::vector<uint64_t> disk;
  const uint64_t d = 1 << 20;
  for (uint32_t i = 0; i < 20; ++i) {
    offsets.push_back(48 + i * 700);
    disk.push_back(d + offsets.back());
  }
  VideoLayout layout;
  layout.fast_start = true;
  layout.ftyp_lba = d / 512;
  layout.ftyp_size = 24;
  layout.mdat_position = d + 24;
  // The file ends 6 KiB after its last sample start (13348): at 19456.
  layout.mdat_size = 19456 - 24;
  // Another video holds [16384, 20480) after the run and [24576, 26624) further on: the
  // 3 KiB rest fits between them. One run tells no cluster size: sectors are the grid.
  const std::vector<DiskRange> others = {{d + 16384, d + 20480}, {d + 24576, d + 26624}};
  const ForeignSamples held = [&others](uint64_t first, uint64_t end) {
    uint64_t cost = 0;
    for (const DiskRange& r : others)
      if (r.first < end && first < r.end) cost += kConflict;
    return cost;
  };
  struct Case {
    const char* what;
    ForeignSamples foreign;
    std::vector<VideoExtent> extents;
  };
  const Case cases[] = {
      {"nothing held: contiguous",
       [](uint64_t, uint64_t) { return uint64_t{0}; },
       {{d / 512, 19456 / 512}}},
      {"held: the rest moves", held, {{d / 512, 16384 / 512}, {(d + 20480) / 512, 3072 / 512}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pieces = BuildVideoExtents(offsets, disk, layout, c.foreign);
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(pieces->extents, c.extents);
  }
}

// A whole rebuild from the scan's items: a clip in four runs of 4 KiB clusters, the index
// at the end. The second run holds three sample starts (13, 14, 15), too few to anchor on,
// and each of them also has a stray position of other data on the cluster grid; the three
// agree on one shift, and the clip is rebuilt with that run in its place.
TEST(Reassembly, ShortRunIsPlacedWhereItsFewSampleStartsAgree) {
  InstallProcessTables(test::EnglishTables());
  const uint64_t a_start = 1 << 20, b_start = (3 << 20) + 3 * 4096,
                 c_start = a_start + 131 * 4096 + 20480, d_start = a_start + 200 * 4096 + 40960;
  auto disk_of = [&](uint64_t off) {
    if (off < 16384) return a_start + off;
    if (off < 20480) return b_start + off - 16384;
    if (off < 40960) return c_start + off - 20480;
    return d_start + off - 40960;
  };
  auto moov = std::make_shared<MoovInfo>();
  for (uint32_t i = 0; i < 60; ++i) {
    moov->samples.push_back(48 + i * 1300 + (i % 4) * 7);
    moov->sizes.push_back(1200);
  }
  const uint64_t mdat_size = moov->samples.back() + 1300 - 24, moov_at = 24 + mdat_size;
  moov->size = 3000;
  moov->position = disk_of(moov_at);
  auto positions = std::make_shared<SampleOffsetSet>();
  SampleOffsetList list;
  for (uint32_t i = 0; i < 60; ++i) {
    list.push_back(static_cast<uint32_t>(disk_of(moov->samples[i])));
    if (i >= 13 && i <= 15)  // a stray position where another shift would put it
      list.push_back(static_cast<uint32_t>(a_start + moov->samples[i] + 4096 * (1000 + 7 * i)));
  }
  std::sort(list.begin(), list.end());
  positions->lists.push_back(list);
  auto mdat = std::make_shared<MdatInfo>();
  mdat->position = a_start + 24;
  mdat->size = mdat_size;

  ScanSession session;
  session.found.resize(1);
  session.found[0] = {
      HitEntry{kMarkFtyp, 0, a_start / 512, 24, nullptr},
      HitEntry{kMarkMdat, kHitSized, a_start / 512, 0, mdat},
      HitEntry{kMarkMoov, kHitSized, moov->position / 512, 0, moov},
      HitEntry{kMarkComputedRun, kHitSized, 0, 0, positions},
  };
  PartInfo videos;
  CreateRootAndLost(videos);
  ReassembleVideos(session, videos);
  const FileNode* file = nullptr;
  for (uint32_t n = 0; n < videos.nodes->nextNumber(); ++n)
    if (const FileNode* node = videos.nodes->LookupNode(n); node && node->IsFile()) file = node;
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->size, moov_at + 3000);
  const std::vector<std::pair<uint64_t, uint64_t>> want = {
      {a_start / 512, 16384 / 512},
      {b_start / 512, 4096 / 512},
      {c_start / 512, 20480 / 512},
      {d_start / 512, (moov_at + 3000 - 40960 + 511) / 512}};
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (size_t at = 0; at + 16 <= file->runs.size(); at += 16)
    got.push_back({Le64(file->runs, at), Le64(file->runs, at + 8)});
  EXPECT_EQ(got, want);
  FreeTable(videos);
}

}  // namespace
}  // namespace salvor
