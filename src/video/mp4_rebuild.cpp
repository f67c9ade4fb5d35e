#include "video/mp4_rebuild.h"

#include <algorithm>
#include <bit>
#include <map>
#include <numeric>
#include <unordered_map>

#include "base/diagnostics.h"
#include "base/format.h"
#include "base/packed_time.h"
#include "base/strings.h"
#include "base/texts.h"
#include "results/node_table.h"
#include "results/result_set.h"

namespace salvor {

namespace {
constexpr uint8_t kMovFolder = 67;
constexpr uint32_t kMaxAnchorFailures = 51;
constexpr uint32_t kMaxMisses = 15;
constexpr uint64_t kNearMdat = 0x100000;
constexpr uint64_t kMdatSlack = 0x1000000;
constexpr uint64_t kLargestCluster = 0x100000;
// Placing rounds of the videos of one scan while their joints settle each other.
constexpr int kSettleRounds = 6;

bool Holds(const std::vector<uint64_t>& sorted, uint64_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Cluster sizes are powers of two; a few run shifts can share a larger divisor (three
// shifts of 3, 6 and 9 clusters), which is no grid the file system used.
uint64_t ClusterOf(uint64_t shifts_gcd) {
  return shifts_gcd & (~shifts_gcd + 1);
}

uint64_t CeilSectors(uint64_t bytes) {
  return bytes / 512 + (bytes % 512 != 0);
}
}  // namespace

std::optional<std::vector<uint64_t>> AlignSamples(const SampleOffsetList& m,
                                                  const std::vector<uint64_t>& p,
                                                  std::vector<uint64_t>* used,
                                                  std::vector<bool>* found_flags) {
  const size_t n = m.size();
  if (n < 8 || p.empty()) return std::nullopt;
  std::vector<uint64_t> a(n, 0);
  std::vector<bool> matched(n, false);
  // A sample keeps its place within its sector wherever its run lies.
  std::vector<std::vector<size_t>> by_residue(512);
  for (size_t j = 0; j < p.size(); ++j) by_residue[p[j] % 512].push_back(j);
  size_t anchor = 1;
  uint32_t failures = 0;
  // The last samples anchor on fewer followers, so that a short last run is found too;
  // failing there still leaves the alignment a success.
  while (anchor + 1 < n) {
    const bool tail = anchor + 6 >= n;
    const size_t followers = std::min<size_t>(3, n - 1 - anchor);
    std::optional<size_t> found;
    for (size_t j : by_residue[m[anchor] % 512]) {
      if (found) break;
      const uint64_t at = p[j];
      if (at < m[anchor]) continue;
      bool all = true;
      for (size_t k = 1; k <= followers && all; ++k) {
        if (m[anchor + k] < m[anchor])
          all = false;
        else
          all = Holds(p, at + (m[anchor + k] - m[anchor]));
      }
      if (all) found = j;
    }
    if (!found) {
      if (tail) {
        ++anchor;
        continue;
      }
      if (++failures >= kMaxAnchorFailures) return std::nullopt;
      anchor += 3;
      continue;
    }
    failures = 0;
    size_t last = anchor;
    size_t index = *found;
    a[anchor] = p[index];
    matched[anchor] = true;
    // Samples between the previous match and the anchor that were skipped over while
    // anchoring lie before it in the same run when their positions are there.
    for (size_t e = anchor; e-- > 0 && !matched[e] && anchor - e <= kMaxMisses;) {
      if (m[e] > m[anchor] || m[anchor] - m[e] > p[*found]) break;
      const uint64_t expected = p[*found] - (m[anchor] - m[e]);
      if (!Holds(p, expected)) continue;
      a[e] = expected;
      matched[e] = true;
    }
    uint32_t misses = 0;
    for (size_t e = anchor + 1; e < n && misses < kMaxMisses; ++e) {
      if (m[e] < m[last]) {
        ++misses;
        continue;
      }
      const uint64_t expected = a[last] + (m[e] - m[last]);
      auto it =
          std::lower_bound(p.begin() + static_cast<std::ptrdiff_t>(index) + 1, p.end(), expected);
      if (it != p.end() && *it == expected) {
        // After a miss the run may have ended, and a position of other data can sit
        // where the next sample would have been; the run goes on only when the sample
        // after this one is in its place too.
        if (misses > 0 && e + 1 < n &&
            (m[e + 1] < m[e] || !Holds(p, expected + (m[e + 1] - m[e])))) {
          ++misses;
          continue;
        }
        a[e] = expected;
        matched[e] = true;
        last = e;
        index = static_cast<size_t>(it - p.begin());
        misses = 0;
      } else {
        ++misses;
      }
    }
    anchor = last + 1;
  }
  // Completion from the first and last matches, then the gaps.
  size_t count = 0;
  std::optional<size_t> first, last;
  for (size_t i = 0; i < n; ++i) {
    if (!matched[i]) continue;
    ++count;
    if (!first || *first == 0) first = i;
    last = i;
  }
  if (!first || count < n / 4 || *first > 50) return std::nullopt;
  if (used) {
    used->clear();
    for (size_t i = 0; i < n; ++i)
      if (matched[i]) used->push_back(a[i]);
  }
  if (found_flags) *found_flags = matched;
  const size_t f = *first, l = *last;
  for (size_t i = 0; i < f; ++i) {
    if (a[f] < m[f] || m[i] + (a[f] - m[f]) < m[i]) return std::nullopt;
    a[i] = m[i] + (a[f] - m[f]);
    matched[i] = true;
  }
  for (size_t i = l + 1; i < n; ++i) {
    if (a[l] < m[l]) return std::nullopt;
    a[i] = m[i] + (a[l] - m[l]);
    matched[i] = true;
  }
  for (size_t i = 1; i < n; ++i) {
    if (matched[i]) continue;
    if (m[i] < m[i - 1]) return std::nullopt;
    a[i] = a[i - 1] + (m[i] - m[i - 1]);
  }
  return a;
}

namespace {
// The tail of a video from disk sector `tail` to `end` (file offset = disk byte − shift)
// runs into disk that another video holds for sure: the video's run ends at the roundest
// cluster boundary before that disk, after the last sample start `last_start`, and the
// rest, smaller than the writes that placed the runs, goes whole into the first free
// stretch after it that lies on the video's cluster grid, as a file system hands out the
// next free clusters. Answers the kept run's end sector and the moved rest, or nullopt
// when nothing has to move, no free stretch is near, or the tail is too long to be one
// write's rest.
std::optional<std::pair<uint64_t, VideoExtent>> RelocateTail(uint64_t tail, uint64_t end,
                                                             uint64_t shift, uint64_t last_start,
                                                             uint64_t cluster, uint64_t d0,
                                                             const ForeignSamples& foreign) {
  constexpr uint64_t kSearchBytes = 16 << 20;
  if ((end - tail) * 512 > kSearchBytes) return std::nullopt;
  auto held = [&foreign](uint64_t sector) {
    return foreign(sector * 512, (sector + 1) * 512) >= kConflict;
  };
  std::optional<uint64_t> taken;
  for (uint64_t s = tail; s < end && !taken; ++s)
    if (held(s)) taken = s;
  if (!taken || *taken * 512 < shift) return std::nullopt;
  const uint64_t limit = *taken * 512 - shift;  // file offset of the held disk
  std::optional<uint64_t> cut;
  const uint64_t phase = (d0 % cluster + cluster - shift % cluster) % cluster;
  uint64_t x = last_start + 1;
  x += (phase + cluster - x % cluster) % cluster;
  for (; x <= limit; x += cluster)
    if (!cut || std::countr_zero(x) > std::countr_zero(*cut)) cut = x;
  if (!cut) cut = limit;
  const uint64_t kept_end = (*cut + shift) / 512;
  const uint64_t rest = end - kept_end;
  // The rest keeps its place in the cluster: t × 512 ≡ cut + d0 (mod cluster).
  const uint64_t grid = std::max<uint64_t>(cluster / 512, 1);
  const uint64_t want = ((*cut + d0) % cluster) / 512;
  uint64_t t = *taken + (want + grid - *taken % grid) % grid;
  const uint64_t stop = *taken + kSearchBytes / 512;
  while (t < stop) {
    if (foreign(t * 512, (t + rest) * 512) == 0)
      return std::make_pair(kept_end, VideoExtent{t, rest});
    // Past the last sector of the window that something else speaks for.
    uint64_t last = t + rest;
    while (last > t && foreign((last - 1) * 512, last * 512) == 0) --last;
    const uint64_t next = std::max(last, t + 1);
    t = next + (want + grid - next % grid) % grid;
  }
  return std::nullopt;
}
}  // namespace

std::optional<VideoPieces> BuildVideoExtents(const SampleOffsetList& samples,
                                             const std::vector<uint64_t>& disk,
                                             const VideoLayout& layout,
                                             const ForeignSamples& foreign,
                                             const std::vector<bool>& found) {
  const size_t count = samples.size();
  if (count == 0 || disk.size() != count) return std::nullopt;
  const uint64_t head = layout.ftyp_lba * 512;
  // Where the mdat header lies in the file: right behind the head atoms when it shares
  // their run, else behind the ftyp and the moov.
  const uint64_t atoms = uint64_t{layout.ftyp_size} + (layout.fast_start ? layout.moov_size : 0);
  uint64_t mdat_offset = atoms;
  if (layout.mdat_position >= head + atoms && layout.mdat_position - head - atoms < 512)
    mdat_offset = layout.mdat_position - head;
  const uint64_t length =
      mdat_offset + layout.mdat_size + (layout.fast_start ? 0 : uint64_t{layout.moov_size});
  // The file's start and, with the index at the end, its moov are placed like samples,
  // so the runs around them are cut like any other.
  std::vector<uint64_t> m{0}, a{head};
  std::vector<bool> known_flags{true};
  for (size_t i = 0; i < count; ++i) {
    m.push_back(samples[i]);
    a.push_back(disk[i]);
    known_flags.push_back(found.size() != count || found[i]);
  }
  if (!layout.fast_start) {
    if (layout.moov_size > length || length - layout.moov_size < samples.back())
      return std::nullopt;
    m.push_back(length - layout.moov_size);
    a.push_back(layout.moov_position);
    known_flags.push_back(true);
  }
  const size_t n = m.size();
  std::vector<uint64_t> d(n);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] < m[i] || (i > 0 && m[i] < m[i - 1])) return std::nullopt;
    d[i] = a[i] - m[i];
  }
  // Runs start on cluster boundaries, the first one at the file's start: the cluster size
  // divides every run's shift from the first.
  uint64_t cluster = 0;
  for (size_t i = 1; i < n; ++i)
    if (known_flags[i]) cluster = std::gcd(cluster, d[i] > d[0] ? d[i] - d[0] : d[0] - d[i]);
  cluster = ClusterOf(cluster);
  // One run tells no cluster size: a moved tail then goes by sectors.
  const uint64_t tail_grid = cluster == 0 ? 512 : cluster;
  if (cluster == 0 || cluster > kLargestCluster) cluster = kLargestCluster;
  if (cluster % 512 != 0) return std::nullopt;

  VideoPieces pieces;
  pieces.length = length;
  // Disk bytes a joint leaves open: the boundaries its cost allows disagree about them.
  std::vector<DiskRange> open;
  uint64_t cursor = layout.ftyp_lba;
  std::vector<size_t> known;
  for (size_t i = 0; i < n; ++i)
    if (known_flags[i]) known.push_back(i);
  for (size_t k = 0; k + 1 < known.size(); ++k) {
    const size_t i = known[k], j = known[k + 1];
    if (d[i] == d[j]) continue;
    // The data jumps between i and j: the cut is a file offset x on the cluster grid of
    // both runs, after i starts and not after j starts: the one whose runs hold fewest
    // samples of other videos, and the roundest of those.
    const uint64_t phase = (d[0] % cluster + cluster - d[i] % cluster) % cluster;
    uint64_t x = m[i] + 1;
    x += (phase + cluster - x % cluster) % cluster;
    if (x > m[j]) x = m[j] - m[j] % 512;
    if (x <= m[i]) x = m[i] + (512 - m[i] % 512);
    if (x < m[j]) {
      const uint64_t first = x;
      uint64_t last = first;
      while (last + cluster <= m[j]) last += cluster;
      // Files grow by whole clusters and usually by larger writes: among the boundaries
      // that weigh alike, the roundest file offset is taken. When the gap between the two
      // samples holds one boundary of the true cluster size, it is this one, whatever the
      // card's cluster size (a shift seen in several runs can hide it).
      uint64_t best_cost = UINT64_MAX;
      int best_round = -1;
      std::optional<uint64_t> lowest, highest;  // the boundaries allowed
      for (uint64_t cut = first; cut <= last; cut += cluster) {
        const uint64_t cost =
            foreign ? foreign(first + d[i], cut + d[i]) + foreign(cut + d[j], last + d[j]) : 0;
        const int round = std::countr_zero(cut);
        if (cost < best_cost || (cost == best_cost && round > best_round)) {
          best_cost = cost;
          best_round = round;
          x = cut;
        }
        if (cost < kConflict) {
          if (!lowest) lowest = cut;
          highest = cut;
        }
      }
      if (!lowest) lowest = first, highest = last;
      // The earlier run holds [first, lowest) for sure, the later one [highest, last).
      if (foreign && *lowest < last) open.push_back({*lowest + d[i], last + d[i]});
      if (foreign && first < *highest) open.push_back({first + d[j], *highest + d[j]});
    }
    const uint64_t end = (x + d[i]) / 512;
    // A run that would be empty or run backwards means the placement is wrong.
    if (end <= cursor) return std::nullopt;
    pieces.extents.push_back({cursor, end - cursor});
    cursor = (x + d[j]) / 512;
  }
  const uint64_t shift = d[n - 1];
  const uint64_t end = CeilSectors(shift + length);
  if (end <= cursor) return std::nullopt;
  // After the last position known (the moov's end, or the last sample found) only
  // contiguity places the file's tail; it settles nothing for the other videos.
  const size_t last_known = known.empty() ? 0 : known.back();
  const uint64_t known_end =
      (!layout.fast_start && last_known == n - 1) ? length : m[last_known] + 1;
  const uint64_t tail = std::max(cursor, CeilSectors(known_end + shift));
  std::optional<VideoExtent> moved;
  uint64_t kept_end = end;
  if (foreign && tail < end) {
    if (auto relocated = RelocateTail(tail, end, shift, m[last_known], std::min(tail_grid, cluster),
                                      d[0], foreign)) {
      kept_end = relocated->first;
      moved = relocated->second;
    }
  }
  if (kept_end > cursor) pieces.extents.push_back({cursor, kept_end - cursor});
  if (moved) pieces.extents.push_back(*moved);
  if (tail < kept_end) open.push_back({tail * 512, kept_end * 512});
  if (moved) open.push_back({moved->lba * 512, (moved->lba + moved->sectors) * 512});
  // What is settled: the extents without the open stretches.
  std::sort(open.begin(), open.end(),
            [](const DiskRange& a, const DiskRange& b) { return a.first < b.first; });
  for (const VideoExtent& e : pieces.extents) {
    uint64_t at = e.lba * 512;
    const uint64_t stop = (e.lba + e.sectors) * 512;
    for (const DiskRange& o : open) {
      if (o.end <= at || o.first >= stop) continue;
      if (o.first > at) pieces.settled.push_back({at, o.first});
      at = std::max(at, o.end);
    }
    if (at < stop) pieces.settled.push_back({at, stop});
  }
  std::sort(pieces.settled.begin(), pieces.settled.end(),
            [](const DiskRange& a, const DiskRange& b) { return a.first < b.first; });
  return pieces;
}

namespace {

struct Candidate {
  HitEntry entry;
};

std::vector<uint64_t> Positions(const std::vector<HitEntry>& items) {
  std::vector<uint64_t> out;
  for (const HitEntry& e : items) {
    const auto* set = dynamic_cast<const SampleOffsetSet*>(e.annotation.get());
    if (!set) continue;
    for (const auto& list : set->lists)
      for (uint32_t off : list) out.push_back(e.lba * 512 + off);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::u16string VideoName(uint32_t created, uint64_t first_lba) {
  const TimeFields t = UnpackTime(created);
  const std::u16string local = SettingValue(u"LocalName");
  const bool mp4 = local.size() > 1 && local.find(u"MP4", 1) != std::u16string::npos;
  return Utf8ToUtf16(FormatA("%04d-%02d-%02d_%02d%02d_%X.%s", t.year, t.month, t.day, t.hour,
                             t.minute, static_cast<unsigned>(first_lba & 0xFFFF),
                             mp4 ? "mp4" : "mov"));
}

struct MdatItem {
  uint64_t lba;
  uint64_t position;
  uint64_t size;
};

// The ftyp and mdat of the file whose samples start at `a0`.
std::optional<VideoLayout> LocateHead(const MoovInfo& moov, const std::vector<HitEntry>& ftyps,
                                      const std::vector<MdatItem>& mdats, uint64_t a0) {
  const uint64_t m0 = moov.samples.front();
  if (a0 < m0) return std::nullopt;
  const uint64_t base = a0 - m0;
  VideoLayout layout;
  layout.moov_position = moov.position;
  layout.moov_size = moov.size;
  const uint64_t moov_lba = moov.position / 512;
  for (const HitEntry& f : ftyps) {
    if (f.lba != moov_lba || f.size != moov.position % 512) continue;
    layout.fast_start = true;
    layout.ftyp_lba = f.lba;
    layout.ftyp_size = static_cast<uint32_t>(f.size);
    const uint64_t want = base + f.size + moov.size;
    const MdatItem* pick = nullptr;
    for (const MdatItem& md : mdats)
      if (md.position == want) pick = &md;
    if (!pick)
      for (const MdatItem& md : mdats)
        if (md.position < a0 && a0 - md.position < kNearMdat) pick = &md;
    if (!pick) return std::nullopt;
    layout.mdat_position = pick->position;
    layout.mdat_size = pick->size;
    return layout;
  }
  const uint64_t g = base / 512;
  for (const MdatItem& md : mdats) {
    if (md.lba != g) continue;
    for (const HitEntry& f : ftyps) {
      if (f.lba != g) continue;
      layout.ftyp_lba = f.lba;
      layout.ftyp_size = static_cast<uint32_t>(f.size);
      layout.mdat_position = md.position;
      layout.mdat_size = md.size;
      return layout;
    }
  }
  Trace(FormatA("Computer Mdat lba: 0x%llx", static_cast<unsigned long long>(g)));
  const uint64_t last = moov.samples.back();
  const MdatItem* best = nullptr;
  const HitEntry* best_ftyp = nullptr;
  for (const MdatItem& md : mdats) {
    if (md.size <= last || md.size - last >= kMdatSlack) continue;
    for (const HitEntry& f : ftyps) {
      if (f.lba != md.lba) continue;
      if (!best || md.size - last < best->size - last) {
        best = &md;
        best_ftyp = &f;
      }
    }
  }
  if (!best) return std::nullopt;
  layout.ftyp_lba = best_ftyp->lba;
  layout.ftyp_size = static_cast<uint32_t>(best_ftyp->size);
  layout.mdat_position = best->position;
  layout.mdat_size = best->size;
  return layout;
}
}  // namespace

namespace {
// A run may hold too few sample starts to anchor on (a short run inside a large frame).
// A sample that was not found goes where the only free candidate position lies that keeps
// its run on the video's cluster grid.
void PlaceLoneSamples(const SampleOffsetList& m, const std::vector<uint64_t>& positions,
                      const std::vector<std::pair<uint64_t, size_t>>& claimed,
                      std::vector<uint64_t>& disk, std::vector<bool>& found) {
  const size_t n = m.size();
  if (disk.size() != n || found.size() != n || !found[0]) return;
  const uint64_t d0 = disk[0] - m[0];
  uint64_t cluster = 0;
  for (size_t i = 1; i < n; ++i) {
    if (!found[i]) continue;
    const uint64_t d = disk[i] - m[i];
    cluster = std::gcd(cluster, d > d0 ? d - d0 : d0 - d);
  }
  cluster = ClusterOf(cluster);
  if (cluster < 512 || cluster > kLargestCluster) return;
  auto is_claimed = [&claimed](uint64_t at) {
    auto it = std::lower_bound(claimed.begin(), claimed.end(), std::make_pair(at, size_t{0}));
    return it != claimed.end() && it->first == at;
  };
  // The free positions on the video's cluster grid, by their place in the cluster (only
  // the places of samples not found).
  std::unordered_map<uint64_t, std::vector<uint64_t>> by_place;
  for (size_t i = 1; i < n; ++i)
    if (!found[i]) by_place[(m[i] + d0) % cluster];
  if (by_place.empty()) return;
  for (uint64_t at : positions) {
    auto it = by_place.find(at % cluster);
    if (it != by_place.end() && !is_claimed(at)) it->second.push_back(at);
  }
  auto candidates = [&](size_t i) -> const std::vector<uint64_t>* {
    auto it = by_place.find((m[i] + d0) % cluster);
    return it == by_place.end() ? nullptr : &it->second;
  };
  // A run may also hold a few sample starts, too few to anchor on: the samples of a
  // stretch that were not found vote for the shifts their candidate positions give, and a
  // shift that two or more of them share, and no other shift as many, places them.
  for (size_t g = 1; g < n;) {
    if (found[g]) {
      ++g;
      continue;
    }
    size_t end = g;
    while (end < n && !found[end]) ++end;
    std::map<uint64_t, std::vector<size_t>> votes;
    for (size_t i = g; i < end; ++i)
      if (const auto* list = candidates(i))
        for (uint64_t at : *list)
          if (at >= m[i]) votes[at - m[i]].push_back(i);
    size_t most = 0, with_most = 0;
    uint64_t shift = 0;
    for (const auto& [d, samples] : votes) {
      if (samples.size() > most) {
        most = samples.size();
        with_most = 1;
        shift = d;
      } else if (samples.size() == most) {
        ++with_most;
      }
    }
    if (most >= 2 && with_most == 1)
      for (size_t i : votes[shift]) {
        disk[i] = m[i] + shift;
        found[i] = true;
      }
    g = end;
  }
  for (size_t i = 1; i < n; ++i) {
    if (found[i]) continue;
    const auto* list = candidates(i);
    if (!list) continue;
    std::optional<uint64_t> only;
    bool several = false;
    for (uint64_t at : *list) {
      if (at < m[i]) continue;
      if (only) {
        several = true;
        break;
      }
      only = at;
    }
    if (only && !several) {
      disk[i] = *only;
      found[i] = true;
    }
  }
}
}  // namespace

void ReassembleVideos(ScanSession& session, PartInfo& videos) {
  std::vector<HitEntry> ftyps, moovs, photos;
  std::vector<MdatItem> mdats;
  std::vector<HitEntry> c203, c204, c205, c206;
  for (const HitList& block : session.found) {
    for (const HitEntry& e : block) {
      switch (e.type_code) {
        case kMarkFtyp:
          ftyps.push_back(e);
          Trace(FormatA("VIDEO_FTYP  lba: 0x%llx  size(B): 0x%llx ",
                        static_cast<unsigned long long>(e.lba),
                        static_cast<unsigned long long>(e.size)));
          break;
        case kMarkMoov:
          if (e.status == kHitSized && dynamic_cast<const MoovInfo*>(e.annotation.get())) {
            moovs.push_back(e);
          } else {
            Trace(FormatA("VIDEO_MOOV  lba: 0x%llx  valid failed!",
                          static_cast<unsigned long long>(e.lba)));
          }
          break;
        case kMarkMdat:
          if (const auto* md = dynamic_cast<const MdatInfo*>(e.annotation.get()))
            mdats.push_back({e.lba, md->position, md->size & 0xFFFFFFFF});
          break;
        case kMarkComputedRun:
          if (e.status == kHitSized) c203.push_back(e);
          break;
        case kMarkSample20:
          c204.push_back(e);
          break;
        case kMarkSample02:
          c205.push_back(e);
          break;
        case kMarkSample01:
          c206.push_back(e);
          break;
        default:
          if (e.type_code >= 36 && e.type_code < kFirstMarkCode) photos.push_back(e);
          break;
      }
    }
  }
  std::vector<std::vector<uint64_t>> lists = {Positions(c203), Positions(c206), Positions(c205),
                                              Positions(c204)};
  NodeTable& table = TableOf(videos);
  const bool any_positions =
      std::any_of(lists.begin(), lists.end(), [](const auto& l) { return !l.empty(); });
  if (any_positions) {
    std::sort(moovs.begin(), moovs.end(), [](const HitEntry& x, const HitEntry& y) {
      return static_cast<const MoovInfo*>(x.annotation.get())->samples.back() <
             static_cast<const MoovInfo*>(y.annotation.get())->samples.back();
    });
    struct Match {
      const MoovInfo* moov;
      std::vector<uint64_t> disk;
      VideoLayout layout;
      std::vector<bool> found;
      size_t list = 0;
    };
    std::vector<Match> matches;
    uint32_t index = 0;
    for (const HitEntry& e : moovs) {
      const auto& moov = *static_cast<const MoovInfo*>(e.annotation.get());
      Trace(FormatA("Match moov: %u   0x%llx   LastSampleFileOffset(MB): %u", index++,
                    static_cast<unsigned long long>(e.lba), moov.samples.back() >> 20));
      const size_t n = moov.samples.size();
      for (size_t li = 0; li < lists.size(); ++li) {
        auto& list = lists[li];
        if (list.size() < n / 2) continue;
        std::vector<uint64_t> used;
        std::vector<bool> found;
        auto disk = AlignSamples(moov.samples, list, &used, &found);
        if (!disk) continue;
        Trace("Moov Mdat match!");
        // A moov whose head cannot be found leaves its positions to the others.
        auto layout = LocateHead(moov, ftyps, mdats, disk->front());
        if (!layout || !BuildVideoExtents(moov.samples, *disk, *layout, {}, found)) break;
        std::vector<uint64_t> kept;
        std::set_difference(list.begin(), list.end(), used.begin(), used.end(),
                            std::back_inserter(kept));
        list = std::move(kept);
        matches.push_back({&moov, std::move(*disk), *layout, std::move(found), li});
        break;
      }
    }
    // Every sample found in its place, by owner, tells the runs at a joint apart; the
    // places only reckoned from their neighbours' are no evidence.
    std::vector<std::pair<uint64_t, size_t>> claimed;
    for (size_t k = 0; k < matches.size(); ++k)
      for (size_t i = 0; i < matches[k].disk.size(); ++i)
        if (matches[k].found[i]) claimed.push_back({matches[k].disk[i], k});
    std::sort(claimed.begin(), claimed.end());
    for (size_t k = 0; k < matches.size(); ++k)
      PlaceLoneSamples(matches[k].moov->samples, lists[matches[k].list], claimed, matches[k].disk,
                       matches[k].found);
    // A disk cluster holds one video's data. The boundary at a joint weighs the samples
    // of other videos its runs would take, and far more the disk another video holds
    // for sure; what one video settles may settle another's joint in turn, so the
    // placing is repeated until nothing more is settled.
    std::vector<std::optional<VideoPieces>> placed(matches.size());
    std::vector<std::pair<DiskRange, size_t>> settled;  // by first byte, with its owner
    for (int round = 0; round < kSettleRounds; ++round) {
      for (size_t k = 0; k < matches.size(); ++k) {
        const Match& match = matches[k];
        const ForeignSamples foreign = [&claimed, &settled, k](uint64_t first, uint64_t end) {
          uint64_t cost = 0;
          auto it =
              std::lower_bound(claimed.begin(), claimed.end(), std::make_pair(first, size_t{0}));
          for (; it != claimed.end() && it->first < end; ++it) cost += it->second != k;
          for (const auto& [range, owner] : settled) {
            if (range.first >= end) break;
            if (owner == k || range.end <= first) continue;
            cost +=
                kConflict * CeilSectors(std::min(end, range.end) - std::max(first, range.first));
          }
          return cost;
        };
        placed[k] =
            BuildVideoExtents(match.moov->samples, match.disk, match.layout, foreign, match.found);
      }
      std::vector<std::pair<DiskRange, size_t>> now;
      for (size_t k = 0; k < matches.size(); ++k)
        if (placed[k])
          for (const DiskRange& r : placed[k]->settled) now.push_back({r, k});
      std::sort(now.begin(), now.end(), [](const auto& a, const auto& b) {
        return a.first.first < b.first.first ||
               (a.first.first == b.first.first && a.second < b.second);
      });
      if (now == settled) break;
      settled = std::move(now);
    }
    for (size_t k = 0; k < matches.size(); ++k) {
      const MoovInfo& moov = *matches[k].moov;
      const auto& pieces = placed[k];
      if (!pieces) continue;
      FileNode node;
      node.parent = kMovFolder;
      node.type_code = kMovFolder;
      node.SetKind(NodeKind::File);
      node.runs_format = RunsFormat::Extents;
      std::string frags = "FileFrag(LBA,Size): ";
      for (const VideoExtent& x : pieces->extents) {
        for (int b = 0; b < 8; ++b) node.runs.push_back(static_cast<uint8_t>(x.lba >> (8 * b)));
        for (int b = 0; b < 8; ++b) node.runs.push_back(static_cast<uint8_t>(x.sectors >> (8 * b)));
        frags += FormatA("[0x%llx,0x%llx]", static_cast<unsigned long long>(x.lba),
                         static_cast<unsigned long long>(x.sectors));
      }
      Trace(frags);
      node.start_lba = pieces->extents.front().lba;
      // The exact length: the last sector's tail after the moov is not the video's.
      node.size = pieces->length;
      node.created = node.modified = moov.created;
      node.name = VideoName(moov.created, pieces->extents.front().lba);
      AddCarvedNode(table, std::move(node));
    }
  }
  for (const HitEntry& e : photos) {
    if (e.status == kHitRejected || (e.type_code != 46 && e.type_code != 51)) continue;
    FileNode node;
    node.parent = e.type_code;
    node.type_code = e.type_code;
    node.start_lba = e.lba;
    node.size = e.size;
    node.SetKind(NodeKind::File);
    node.name = Utf8ToUtf16(FormatA("0x%llx.%s", static_cast<unsigned long long>(e.lba),
                                    e.type_code == 46 ? "jpg" : "tif"));
    AddCarvedNode(table, std::move(node));
  }
}

}  // namespace salvor
