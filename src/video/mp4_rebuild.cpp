#include "video/mp4_rebuild.h"

#include <algorithm>
#include <numeric>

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

bool Holds(const std::vector<uint64_t>& sorted, uint64_t value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

uint64_t CeilSectors(uint64_t bytes) {
  return bytes / 512 + (bytes % 512 != 0);
}
}  // namespace

std::optional<std::vector<uint64_t>> AlignSamples(const SampleOffsetList& m,
                                                  const std::vector<uint64_t>& p,
                                                  std::vector<uint64_t>* used) {
  const size_t n = m.size();
  if (n < 8 || p.empty()) return std::nullopt;
  std::vector<uint64_t> a(n, 0);
  std::vector<bool> matched(n, false);
  size_t anchor = 1;
  uint32_t failures = 0;
  while (anchor + 6 < n) {
    std::optional<size_t> found;
    for (size_t j = 0; j < p.size() && !found; ++j) {
      const uint64_t at = p[j];
      if (at % 512 != m[anchor] % 512 || at < m[anchor]) continue;
      bool all = true;
      for (size_t k = 1; k <= 3 && all; ++k) {
        if (m[anchor + k] < m[anchor])
          all = false;
        else
          all = Holds(p, at + (m[anchor + k] - m[anchor]));
      }
      if (all) found = j;
    }
    if (!found) {
      if (++failures >= kMaxAnchorFailures) return std::nullopt;
      anchor += 3;
      continue;
    }
    failures = 0;
    size_t last = anchor;
    size_t index = *found;
    a[anchor] = p[index];
    matched[anchor] = true;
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

std::optional<VideoPieces> BuildVideoExtents(const SampleOffsetList& m,
                                             const std::vector<uint64_t>& a,
                                             const VideoLayout& layout) {
  const size_t n = m.size();
  if (n == 0 || a.size() != n) return std::nullopt;
  std::vector<uint64_t> d(n);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] < m[i]) return std::nullopt;
    d[i] = a[i] - m[i];
  }
  // Runs start on cluster boundaries, the first one at the file's start: the cluster size
  // divides every run's shift from the first.
  uint64_t cluster = 0;
  for (size_t i = 1; i < n; ++i)
    cluster = std::gcd(cluster, d[i] > d[0] ? d[i] - d[0] : d[0] - d[i]);
  if (cluster == 0 || cluster > kLargestCluster) cluster = kLargestCluster;
  if (cluster % 512 != 0) return std::nullopt;

  VideoPieces pieces;
  auto emit = [&](uint64_t first, uint64_t end) {
    if (end <= first) return false;
    pieces.extents.push_back({first, end - first});
    return true;
  };
  // The file's length: the mdat and the moov follow the head without gaps.
  uint64_t length = 0;
  uint64_t cursor = layout.ftypLba;
  if (layout.fastStart) {
    length = uint64_t{layout.ftypSize} + layout.moovSize + layout.mdatSize;
    const uint64_t head_end = layout.ftypLba * 512 + layout.ftypSize + layout.moovSize;
    if (head_end != layout.mdatPosition) {
      if (!emit(layout.ftypLba, CeilSectors(head_end))) return std::nullopt;
      cursor = layout.mdatPosition / 512;
    }
  } else {
    if (layout.mdatPosition < d[0]) return std::nullopt;
    length = (layout.mdatPosition - d[0]) + layout.mdatSize + layout.moovSize;
    if (layout.ftypLba != d[0] / 512) {
      if (!emit(layout.ftypLba, layout.ftypLba + 8)) return std::nullopt;
      cursor = d[0] / 512 + 8;
    }
  }
  for (size_t i = 0; i + 1 < n; ++i) {
    if (d[i] == d[i + 1]) continue;
    // The data jumps between samples i and i + 1: the run ends at the first cluster
    // boundary after sample i starts (file offset x), where the next run takes over.
    const uint64_t phase = (d[0] % cluster + cluster - d[i] % cluster) % cluster;
    uint64_t x = m[i] + 1;
    x += (phase + cluster - x % cluster) % cluster;
    if (x > m[i + 1]) x = m[i + 1] - m[i + 1] % 512;
    if (x <= m[i]) x = m[i] + (512 - m[i] % 512);
    if (!emit(cursor, (x + d[i]) / 512)) return std::nullopt;
    cursor = (x + d[i + 1]) / 512;
  }
  const uint64_t tail = d[n - 1];
  if (!layout.fastStart && layout.moovSize <= length) {
    // The moov closes the file; it may lie in a run of its own.
    const uint64_t moov_offset = length - layout.moovSize;
    if (layout.moovPosition != tail + moov_offset) {
      if (!emit(cursor, (tail + moov_offset) / 512)) return std::nullopt;
      cursor = layout.moovPosition / 512;
      const uint64_t end = CeilSectors(layout.moovPosition + layout.moovSize);
      if (!emit(cursor, end)) return std::nullopt;
      pieces.length = length;
      return pieces;
    }
  }
  if (!emit(cursor, CeilSectors(tail + length))) return std::nullopt;
  pieces.length = length;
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
  const std::u16string local = GetSoftCfg(u"LocalName");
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
  layout.moovPosition = moov.position;
  layout.moovSize = moov.size;
  const uint64_t moov_lba = moov.position / 512;
  for (const HitEntry& f : ftyps) {
    if (f.lba != moov_lba || f.size != moov.position % 512) continue;
    layout.fastStart = true;
    layout.ftypLba = f.lba;
    layout.ftypSize = static_cast<uint32_t>(f.size);
    const uint64_t want = base + f.size + moov.size;
    const MdatItem* pick = nullptr;
    for (const MdatItem& md : mdats)
      if (md.position == want) pick = &md;
    if (!pick)
      for (const MdatItem& md : mdats)
        if (md.position < a0 && a0 - md.position < kNearMdat) pick = &md;
    if (!pick) return std::nullopt;
    layout.mdatPosition = pick->position;
    layout.mdatSize = pick->size;
    return layout;
  }
  const uint64_t g = base / 512;
  for (const MdatItem& md : mdats) {
    if (md.lba != g) continue;
    for (const HitEntry& f : ftyps) {
      if (f.lba != g) continue;
      layout.ftypLba = f.lba;
      layout.ftypSize = static_cast<uint32_t>(f.size);
      layout.mdatPosition = md.position;
      layout.mdatSize = md.size;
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
  layout.ftypLba = best_ftyp->lba;
  layout.ftypSize = static_cast<uint32_t>(best_ftyp->size);
  layout.mdatPosition = best->position;
  layout.mdatSize = best->size;
  return layout;
}
}  // namespace

void ReassembleVideos(ScanSession& session, PartInfo& videos) {
  std::vector<HitEntry> ftyps, moovs, photos;
  std::vector<MdatItem> mdats;
  std::vector<HitEntry> c203, c204, c205, c206;
  for (const HitList& block : session.found) {
    for (const HitEntry& e : block) {
      switch (e.typeCode) {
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
          if (e.typeCode >= 36 && e.typeCode < kFirstMarkCode) photos.push_back(e);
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
    uint32_t index = 0;
    for (const HitEntry& e : moovs) {
      const auto& moov = *static_cast<const MoovInfo*>(e.annotation.get());
      Trace(FormatA("Match moov: %u   0x%llx   LastSampleFileOffset(MB): %u", index++,
                    static_cast<unsigned long long>(e.lba), moov.samples.back() >> 20));
      const size_t n = moov.samples.size();
      for (auto& list : lists) {
        if (list.size() < n / 2) continue;
        std::vector<uint64_t> used;
        auto disk = AlignSamples(moov.samples, list, &used);
        if (!disk) continue;
        Trace("Moov Mdat match!");
        std::vector<uint64_t> kept;
        std::set_difference(list.begin(), list.end(), used.begin(), used.end(),
                            std::back_inserter(kept));
        list = std::move(kept);
        auto layout = LocateHead(moov, ftyps, mdats, disk->front());
        if (!layout) break;
        auto pieces = BuildVideoExtents(moov.samples, *disk, *layout);
        if (!pieces) break;
        FileNode node;
        node.parent = kMovFolder;
        node.typeCode = kMovFolder;
        node.SetKind(NodeKind::File);
        node.flags.Set(NodeFlag::Extents);
        std::string frags = "FileFrag(LBA,Size): ";
        for (const VideoExtent& x : pieces->extents) {
          for (int b = 0; b < 8; ++b) node.runs.push_back(static_cast<uint8_t>(x.lba >> (8 * b)));
          for (int b = 0; b < 8; ++b)
            node.runs.push_back(static_cast<uint8_t>(x.sectors >> (8 * b)));
          frags += FormatA("[0x%llx,0x%llx]", static_cast<unsigned long long>(x.lba),
                           static_cast<unsigned long long>(x.sectors));
        }
        Trace(frags);
        node.extraLen = static_cast<uint32_t>(node.runs.size());
        node.startLba = pieces->extents.front().lba;
        // The exact length: the last sector's tail after the moov is not the video's.
        node.size = pieces->length;
        node.created = node.modified = moov.created;
        node.name = VideoName(moov.created, pieces->extents.front().lba);
        AddCarvedNode(table, std::move(node));
        break;
      }
    }
  }
  for (const HitEntry& e : photos) {
    if (e.status == kHitRejected || (e.typeCode != 46 && e.typeCode != 51)) continue;
    FileNode node;
    node.parent = e.typeCode;
    node.typeCode = e.typeCode;
    node.startLba = e.lba;
    node.size = e.size;
    node.SetKind(NodeKind::File);
    node.name = Utf8ToUtf16(FormatA("0x%llx.%s", static_cast<unsigned long long>(e.lba),
                                    e.typeCode == 46 ? "jpg" : "tif"));
    AddCarvedNode(table, std::move(node));
  }
}

}  // namespace salvor
