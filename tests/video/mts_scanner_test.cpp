// The packet-stream cursor and the chaining of its fragments, on streams built here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "base/le_bytes.h"
#include "results/node_table.h"
#include "support/test_support.h"
#include "video/mts_reassembly.h"
#include "video/mts_scanner.h"

namespace salvor {
namespace {

// A recording: `packets` 192-byte packets. Packet 0 is a PAT that starts the stream
// (arrival time stamp below 2^24); then video with a PAT every 40 packets and audio every
// 7. Every followed stream's counter runs from 0.
std::vector<uint8_t> Recording(uint32_t packets, uint32_t seed) {
  std::vector<uint8_t> out(size_t{packets} * kMtsPacketBytes);
  std::array<uint8_t, 0x2000> counters{};
  std::mt19937 random(seed);
  for (uint32_t i = 0; i < packets; ++i) {
    uint8_t* p = out.data() + size_t{i} * kMtsPacketBytes;
    for (uint32_t b = 8; b < kMtsPacketBytes; ++b) p[b] = static_cast<uint8_t>(random());
    const uint32_t arrival = i * 997;
    p[0] = 0;
    p[1] = static_cast<uint8_t>(arrival >> 16);
    p[2] = static_cast<uint8_t>(arrival >> 8);
    p[3] = static_cast<uint8_t>(arrival);
    const uint16_t pid = i % 40 == 0 ? 0x0000 : i % 7 == 3 ? 0x1100 : 0x1011;
    p[4] = 0x47;
    p[5] = static_cast<uint8_t>(((i % 40 == 0) ? 0x40 : 0x00) | (pid >> 8));
    p[6] = static_cast<uint8_t>(pid & 0xFF);
    p[7] = static_cast<uint8_t>(0x10 | (counters[pid]++ & 0x0F));
  }
  return out;
}

// A disk of `sectors` filled with data that holds no packet sync.
std::vector<uint8_t> Disk(uint64_t sectors) {
  std::vector<uint8_t> disk(sectors * 512);
  std::mt19937 random(7);
  for (auto& b : disk) b = static_cast<uint8_t>(random() % 0x40);
  return disk;
}

void Put(std::vector<uint8_t>& disk, uint64_t byte, const std::vector<uint8_t>& bytes, size_t from,
         size_t length) {
  std::memcpy(disk.data() + byte, bytes.data() + from, length);
}

// Scans `disk` in buffers of `buffer` bytes, in the order of `order` (buffer indexes; all
// in order when empty), and answers the fragment items.
HitList Scan(const std::vector<uint8_t>& disk, uint64_t buffer,
             const std::vector<uint64_t>& order = {}) {
  MtsScanner scanner;
  HitList items;
  std::vector<uint64_t> indexes = order;
  if (indexes.empty())
    for (uint64_t at = 0; at * buffer < disk.size(); ++at) indexes.push_back(at);
  for (uint64_t index : indexes) {
    const uint64_t at = index * buffer;
    scanner.HandleBuffer(disk.data() + at, std::min<uint64_t>(buffer, disk.size() - at), at / 512);
    for (HitEntry& item : scanner.TakeItems()) items.push_back(std::move(item));
  }
  scanner.Finish();
  for (HitEntry& item : scanner.TakeItems()) items.push_back(std::move(item));
  return items;
}

std::vector<uint8_t> ClipBytes(const std::vector<uint8_t>& disk, const MtsClip& clip) {
  std::vector<uint8_t> out;
  for (const MtsExtent& e : clip.extents)
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size()),
               disk.begin() + static_cast<std::ptrdiff_t>(e.first_lba * 512),
               disk.begin() + static_cast<std::ptrdiff_t>((e.first_lba + e.sectors) * 512));
  out.erase(out.begin(), out.begin() + clip.first_packet_offset);
  out.resize(clip.size);
  return out;
}

TEST(MtsScanner, ContiguousRecordingIsOneStreamStartFragment) {
  const auto clip = Recording(9000, 1);  // four and a half blocks
  auto disk = Disk(8192);
  Put(disk, 300 * 512, clip, 0, clip.size());
  const HitList items = Scan(disk, 0x100000);
  ASSERT_EQ(items.size(), 1u);
  const MtsFragment* f = FragmentOf(items[0]);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(items[0].type_code, kMtsStartFragmentCode);
  EXPECT_EQ(f->start_lba, 300u);
  EXPECT_EQ(f->length, clip.size());
  EXPECT_EQ(f->first_counters, (MtsCounters{0, 0, 0, 0}));
  EXPECT_EQ(f->last_counters[3], kNoCounter);  // no graphics stream in it

  const auto clips = ChainMtsFragments(items);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(ClipBytes(disk, clips[0]), clip);
}

// Pieces on disk in the order 2, 1, 3 with foreign data between them; cut on sector
// boundaries, so a packet straddles each cut.
TEST(MtsScanner, PiecesOutOfOrderAreChainedInPlayingOrder) {
  const auto clip = Recording(8000, 2);  // 1,536,000 bytes
  auto disk = Disk(8192);
  const size_t cut1 = 600 * 512, cut2 = 1900 * 512;
  Put(disk, 4000 * 512, clip, 0, cut1);                   // piece 1
  Put(disk, 100 * 512, clip, cut1, cut2 - cut1);          // piece 2
  Put(disk, 6000 * 512, clip, cut2, clip.size() - cut2);  // piece 3
  for (uint64_t buffer : {uint64_t{0x800000}, uint64_t{0x10000}}) {
    SCOPED_TRACE(buffer);
    const HitList items = Scan(disk, buffer);
    ASSERT_EQ(items.size(), 3u);
    const auto clips = ChainMtsFragments(items);
    ASSERT_EQ(clips.size(), 1u);
    ASSERT_EQ(clips[0].extents.size(), 3u);
    EXPECT_EQ(clips[0].extents[0].first_lba, 4000u);
    EXPECT_EQ(clips[0].extents[0].sectors, 600u);
    EXPECT_EQ(clips[0].extents[1].first_lba, 100u);
    EXPECT_EQ(clips[0].extents[1].sectors, 1300u);
    EXPECT_EQ(clips[0].extents[2].first_lba, 6000u);
    EXPECT_EQ(ClipBytes(disk, clips[0]), clip);
  }
}

// A piece whose first packet begins 128 bytes into its first sector: the fragment's length
// counts from the sector, once.
TEST(MtsScanner, FragmentFromTheMiddleOfAPacketRow) {
  const auto clip = Recording(7000, 3);
  auto disk = Disk(8192);
  // Skip the head: the piece starts with the packet at byte 2 x 192 = 384 of the clip,
  // written so that it lies 128 bytes into sector 1000.
  const size_t skip = 2 * kMtsPacketBytes;
  Put(disk, 1000 * 512 + 128, clip, skip, clip.size() - skip);
  const HitList items = Scan(disk, 0x800000);
  ASSERT_EQ(items.size(), 1u);
  const MtsFragment* f = FragmentOf(items[0]);
  EXPECT_EQ(items[0].type_code, kMtsFragmentCode);
  EXPECT_EQ(f->first_packet_offset, 128u);
  EXPECT_EQ(f->length, 128 + clip.size() - skip);
  const auto clips = ChainMtsFragments(items);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].first_packet_offset, 128u);
  EXPECT_EQ(clips[0].size, clip.size() - skip);
  EXPECT_TRUE(std::equal(clip.begin() + skip, clip.end(), ClipBytes(disk, clips[0]).begin()));
}

// Where a piece ends inside a sector decides whether that sector is its own: a last packet
// cut short by the next piece leaves the sector to it.
TEST(MtsScanner, EndSectorFollowsWhereTheLastPacketEnds) {
  struct Case {
    uint32_t packets;
    uint64_t end_sectors;  // from the start sector
  };
  // After a whole block, 7 packets end 320 bytes into a sector, which is kept; 6 end 128
  // bytes into it, which is left (had a cut been there, the sixth packet was the one
  // that straddled it).
  for (const Case c : {Case{2055, 771}, Case{2054, 770}}) {
    SCOPED_TRACE(c.packets);
    const auto clip = Recording(c.packets, 4);
    auto disk = Disk(4096);
    Put(disk, 64 * 512, clip, 0, clip.size());
    const HitList items = Scan(disk, 0x800000);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(FragmentOf(items[0])->end_lba, 64 + c.end_sectors);
  }
}

// The cursor follows whatever order the scan reads in: a far block read first (a sampling
// or priority read), or an unreadable block left out, seats it afresh instead of losing
// the rest of the device.
TEST(MtsScanner, CursorIsReseatedWhenTheScanJumps) {
  const auto a = Recording(6000, 5);  // 2250 sectors
  const auto b = Recording(8000, 6);  // 3000 sectors
  auto disk = Disk(16384);
  Put(disk, 9800 * 512, b, 0, b.size());   // across buffers 4, 5 and 6
  Put(disk, 13000 * 512, a, 0, a.size());  // across buffers 6 and 7
  constexpr uint64_t kBuffer = 0x100000;   // 2048 sectors
  struct Case {
    const char* name;
    std::vector<uint64_t> order;
    bool b_whole;
  };
  const Case cases[] = {
      {"in order", {}, true},
      {"far block first", {6, 0, 1, 2, 3, 4, 5, 7}, true},
      {"last block first", {7, 0, 1, 2, 3, 4, 5, 6}, true},
      // Buffer 5 is unreadable: b loses its middle and its two ends are dropped as too
      // small, but a, after the gap, is followed and found.
      {"unreadable block", {0, 1, 2, 3, 4, 6, 7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = Scan(disk, kBuffer, c.order);
    const auto clips = ChainMtsFragments(items);
    ASSERT_EQ(clips.size(), c.b_whole ? 2u : 1u);
    EXPECT_EQ(ClipBytes(disk, clips.back()), a);
    if (c.b_whole) {
      EXPECT_EQ(ClipBytes(disk, clips.front()), b);
    }
  }
}

TEST(MtsScanner, DataWithoutRecordingsYieldsNothing) {
  std::vector<uint8_t> sync(0x200000, 0x47);  // sync everywhere, no followed stream
  std::vector<uint8_t> zeros(0x200000, 0);
  auto noise = Disk(4096);
  for (const auto* disk : {&sync, &zeros, &noise}) {
    const HitList items = Scan(*disk, 0x80000);
    EXPECT_TRUE(ChainMtsFragments(items).empty());
  }
}

// The chaining as first written: every piece left is tried against the chain's ends.
// The indexed chaining must answer the same chains.
namespace reference {
uint32_t Continues(const MtsCounters& before, const MtsCounters& after) {
  uint32_t agreeing = 0;
  for (size_t k = 0; k < after.size(); ++k) {
    if (before[k] == kNoCounter || after[k] == kNoCounter) continue;
    if (after[k] != ((before[k] + 1) & 0x0F)) return 0;
    ++agreeing;
  }
  return agreeing;
}
struct Fit {
  bool confirms = false;
  int64_t gap = 0;
  uint32_t agreeing = 0;
};
std::optional<Fit> Follows(const MtsCounters& before, int64_t before_clock,
                           const MtsCounters& after, int64_t after_clock) {
  Fit fit;
  fit.agreeing = Continues(before, after);
  if (fit.agreeing == 0) return std::nullopt;
  if (before_clock != kNoClock && after_clock != kNoClock) {
    fit.gap = ((after_clock - before_clock) % kClockWrap + kClockWrap) % kClockWrap;
    if (fit.gap > 5 * 90'000) return std::nullopt;
    fit.confirms = true;
  }
  return fit;
}
bool Better(const Fit& a, const Fit& b) {
  if (a.confirms != b.confirms) return a.confirms;
  if (a.confirms && a.gap != b.gap) return a.gap < b.gap;
  return a.agreeing > b.agreeing;
}
void Carry(MtsCounters& into, const MtsCounters& from) {
  for (size_t k = 0; k < into.size(); ++k)
    if (from[k] != kNoCounter) into[k] = from[k];
}
std::vector<std::vector<const MtsFragment*>> Chains(std::vector<const MtsFragment*> left) {
  std::stable_sort(left.begin(), left.end(),
                   [](auto* a, auto* b) { return a->start_lba < b->start_lba; });
  std::vector<std::vector<const MtsFragment*>> chains;
  while (!left.empty()) {
    auto head_at = std::find_if(left.begin(), left.end(), [](const MtsFragment* f) {
      return f->first_counters[0] == 0 && f->first_counters[1] == 0 && f->first_counters[2] == 0;
    });
    if (head_at == left.end()) head_at = left.begin();
    std::vector<const MtsFragment*> chain{*head_at};
    left.erase(head_at);
    MtsCounters tail = chain[0]->last_counters;
    if (chain[0]->stream_start)
      for (int8_t& c : tail)
        if (c == kNoCounter) c = 15;
    MtsCounters first = chain[0]->first_counters;
    int64_t tail_clock = chain[0]->last_clock, first_clock = chain[0]->first_clock;
    for (;;) {
      auto best = left.end();
      Fit best_fit;
      for (auto it = left.begin(); it != left.end(); ++it) {
        if ((*it)->stream_start) continue;
        const auto fit = Follows(tail, tail_clock, (*it)->first_counters, (*it)->first_clock);
        if (fit && (best == left.end() || Better(*fit, best_fit))) best = it, best_fit = *fit;
      }
      if (best != left.end()) {
        Carry(tail, (*best)->last_counters);
        if ((*best)->last_clock != kNoClock) tail_clock = (*best)->last_clock;
        chain.push_back(*best);
        left.erase(best);
        continue;
      }
      if (chain.front()->stream_start) break;
      for (auto it = left.begin(); it != left.end(); ++it) {
        const auto fit = Follows((*it)->last_counters, (*it)->last_clock, first, first_clock);
        if (fit && (best == left.end() || Better(*fit, best_fit))) best = it, best_fit = *fit;
      }
      if (best == left.end()) break;
      MtsCounters earlier = (*best)->first_counters;
      for (size_t k = 0; k < earlier.size(); ++k)
        if (earlier[k] == kNoCounter) earlier[k] = first[k];
      first = earlier;
      if ((*best)->first_clock != kNoClock) first_clock = (*best)->first_clock;
      chain.insert(chain.begin(), *best);
      left.erase(best);
    }
    chains.push_back(std::move(chain));
  }
  return chains;
}
}  // namespace reference

// Random pieces over few counter values, shared disk positions and clocks near each
// other, so that ties, the clock limit, missing streams and wrap-around all occur.
// Every piece is larger than the smallest clip, so each chain becomes a clip as it is.
TEST(MtsReassembly, IndexedChainingAnswersWhatTryingEveryPieceAnswers) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const uint32_t pieces = 5 + random() % 120;
    const int values = 1 + static_cast<int>(random() % 16);
    const int missing = static_cast<int>(random() % 4);  // in eighths
    HitList items;
    std::vector<const MtsFragment*> all;
    for (uint32_t i = 0; i < pieces; ++i) {
      auto f = std::make_shared<MtsFragment>();
      f->stream_start = random() % 6 == 0;
      f->start_lba = random() % (pieces * 2);
      f->length = kMtsSmallestClip + 512 + random() % 4096;
      f->end_lba = f->start_lba + f->length / 512;
      for (size_t k = 0; k < f->first_counters.size(); ++k) {
        const bool absent = static_cast<int>(random() % 8) < missing;
        f->first_counters[k] = f->stream_start ? 0 : absent ? kNoCounter : random() % values;
        f->last_counters[k] = absent ? kNoCounter : static_cast<int8_t>(random() % values);
      }
      const auto clock = [&]() -> int64_t {
        if (random() % 4 == 0) return kNoClock;
        // Near zero and near the wrap, a few seconds apart.
        const int64_t t = static_cast<int64_t>(random() % (12 * 90'000));
        return random() % 2 ? t : kClockWrap - 1 - t;
      };
      f->first_clock = clock();
      f->last_clock = clock();
      all.push_back(f.get());
      items.push_back(HitEntry{f->stream_start ? kMtsStartFragmentCode : kMtsFragmentCode, 6,
                               f->start_lba, 0, f});
    }
    const auto want = reference::Chains(all);
    const auto clips = ChainMtsFragments(items);
    ASSERT_EQ(clips.size(), want.size());
    for (size_t c = 0; c < want.size(); ++c) EXPECT_EQ(clips[c].fragments, want[c]) << c;
  }
}

TEST(MtsReassembly, ClipsBecomeMtsFilesWithTheirExtents) {
  InstallProcessTables(test::EnglishTables());
  const auto clip = Recording(8000, 8);
  auto disk = Disk(8192);
  // The first piece fills sectors 5000..5640 from byte 128 on.
  const size_t skip = 2 * kMtsPacketBytes, cut = skip + 641 * 512 - 128;
  Put(disk, 5000 * 512 + 128, clip, skip, cut - skip);
  Put(disk, 200 * 512, clip, cut, clip.size() - cut);
  PartInfo device;
  device.device_path = u"/dev/test";
  PartInfo part;
  ASSERT_TRUE(ReassembleMts(Scan(disk, 0x800000), device, part));
  EXPECT_EQ(part.fs_type, FsType::Carved);
  EXPECT_EQ(part.device_path, u"/dev/test");
  const NodeTable& table = *part.nodes;
  const FileNode* file = nullptr;
  for (uint32_t n = 0; n < table.nextNumber(); ++n) {
    const FileNode* node = table.LookupNode(n);
    if (node && node->IsFile()) file = node;
  }
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(*file->name, u"0x1388.mts");
  EXPECT_EQ(file->parent, 88u);
  EXPECT_EQ(file->type_code, 88u);
  EXPECT_EQ(file->runs_format, RunsFormat::Extents);
  EXPECT_EQ(file->lead_bytes, 128u);
  EXPECT_EQ(file->size, clip.size() - skip);
  ASSERT_EQ(file->runs.size(), 32u);
  EXPECT_EQ(Le64(file->runs, 0), 5000u);
  EXPECT_EQ(Le64(file->runs, 8), 641u);
  EXPECT_EQ(Le64(file->runs, 16), 200u);
  FreeTable(part);

  PartInfo none;
  EXPECT_FALSE(ReassembleMts(HitList{}, device, none));
  EXPECT_FALSE(none.nodes);
}

}  // namespace
}  // namespace salvor
