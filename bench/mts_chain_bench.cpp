// Chaining camcorder-clip fragments at the end of an MTS scan, on many fragments: a card
// holding R recordings, each cut into pieces whose counters and clocks continue, lying
// in random disk order. Prints the time per size; the time should grow close to linearly
// with the number of fragments.
//
//   mts_chain_bench [FRAGMENTS...]     (default 1000 4000 16000 64000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "video/mts_reassembly.h"
#include "video/mts_scanner.h"

namespace {

using salvor::HitEntry;
using salvor::HitList;
using salvor::MtsCounters;
using salvor::MtsFragment;

constexpr uint32_t kPiecesPerRecording = 40;

HitList Card(uint32_t fragments, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::shared_ptr<MtsFragment>> pieces;
  const uint32_t recordings = std::max<uint32_t>(1, fragments / kPiecesPerRecording);
  for (uint32_t r = 0; r < recordings; ++r) {
    MtsCounters last{15, 15, 15, 15};
    int64_t clock = static_cast<int64_t>(random() % salvor::kClockWrap);
    for (uint32_t k = 0; k < kPiecesPerRecording && pieces.size() < fragments; ++k) {
      auto f = std::make_shared<MtsFragment>();
      f->stream_start = k == 0;
      for (size_t s = 0; s < last.size(); ++s) {
        f->first_counters[s] = static_cast<int8_t>((last[s] + 1) & 0x0F);
        f->last_counters[s] = static_cast<int8_t>(random() % 16);
      }
      last = f->last_counters;
      f->first_clock = clock;
      clock = (clock + 90'000 / 2 + static_cast<int64_t>(random() % 45'000)) % salvor::kClockWrap;
      f->last_clock = clock;
      clock = (clock + 300) % salvor::kClockWrap;
      f->length = 64 * 4096 + (random() % 8) * 32768;
      pieces.push_back(std::move(f));
    }
  }
  // The pieces lie on the card in random order, each in a place of its own.
  std::vector<uint64_t> places(pieces.size());
  std::iota(places.begin(), places.end(), 0);
  std::shuffle(places.begin(), places.end(), random);
  HitList items;
  for (size_t i = 0; i < pieces.size(); ++i) {
    MtsFragment& f = *pieces[i];
    f.start_lba = 2048 + places[i] * 1024;
    f.end_lba = f.start_lba + f.length / 512;
    items.push_back(
        HitEntry{f.stream_start ? salvor::kMtsStartFragmentCode : salvor::kMtsFragmentCode, 6,
                 f.start_lba, 0, pieces[i]});
  }
  std::sort(items.begin(), items.end(),
            [](const HitEntry& a, const HitEntry& b) { return a.lba < b.lba; });
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(std::atoi(argv[i])));
  if (sizes.empty()) sizes = {1000, 4000, 16000, 64000};
  std::printf("%10s %10s %12s %14s\n", "fragments", "clips", "seconds", "us/fragment");
  for (uint32_t n : sizes) {
    const HitList items = Card(n, n);
    const auto t0 = std::chrono::steady_clock::now();
    const auto clips = salvor::ChainMtsFragments(items);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%10u %10zu %12.3f %14.2f\n", n, clips.size(), s, s * 1e6 / n);
  }
  return 0;
}
