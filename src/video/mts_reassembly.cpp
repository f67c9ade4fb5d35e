#include "video/mts_reassembly.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/diagnostics.h"
#include "base/strings.h"
#include "base/texts.h"
#include "results/node_table.h"
#include "results/result_set.h"

namespace salvor {

namespace {
constexpr uint8_t kMtsTypeCode = 88;

// Whether a fragment whose streams begin with `after` continues one whose streams ended
// with `before`: every stream both hold continues by one. Answers how many streams agree
// (0: it does not continue). A stream one side lacks tells nothing, so pieces of a
// recording without, say, a graphics stream still chain.
uint32_t Continues(const MtsCounters& before, const MtsCounters& after) {
  uint32_t agreeing = 0;
  for (size_t k = 0; k < after.size(); ++k) {
    if (before[k] == kNoCounter || after[k] == kNoCounter) continue;
    if (after[k] != ((before[k] + 1) & 0x0F)) return 0;
    ++agreeing;
  }
  return agreeing;
}

// Pieces of one recording follow each other within seconds of program clock.
constexpr int64_t kLongestClockGap = 5 * 90'000;

// How well one piece follows another.
struct Fit {
  bool clock_confirms = false;  // both carry clock references and the later one is soon after
  int64_t clock_gap = 0;
  uint32_t agreeing = 0;
};

// Whether a piece beginning with `after` / `after_clock` can follow one ending with
// `before` / `before_clock`. The counters alone cannot tell a piece that follows at once
// from one whose streams went round their 16 counters: where both carry clock
// references, the clock must move on, and the nearest in time wins.
std::optional<Fit> Follows(const MtsCounters& before, int64_t before_clock,
                           const MtsCounters& after, int64_t after_clock) {
  Fit fit;
  fit.agreeing = Continues(before, after);
  if (fit.agreeing == 0) return std::nullopt;
  if (before_clock != kNoClock && after_clock != kNoClock) {
    const int64_t gap = ((after_clock - before_clock) % kClockWrap + kClockWrap) % kClockWrap;
    if (gap > kLongestClockGap) return std::nullopt;
    fit.clock_confirms = true;
    fit.clock_gap = gap;
  }
  return fit;
}

bool Better(const Fit& a, const Fit& b) {
  if (a.clock_confirms != b.clock_confirms) return a.clock_confirms;
  if (a.clock_confirms && a.clock_gap != b.clock_gap) return a.clock_gap < b.clock_gap;
  return a.agreeing > b.agreeing;
}

void Carry(MtsCounters& into, const MtsCounters& from) {
  for (size_t k = 0; k < into.size(); ++k)
    if (from[k] != kNoCounter) into[k] = from[k];
}

bool BeginsRecording(const MtsFragment& f) {
  return f.first_counters[0] == 0 && f.first_counters[1] == 0 && f.first_counters[2] == 0;
}

MtsClip BuildClip(std::vector<const MtsFragment*> chain) {
  MtsClip clip;
  clip.fragments = std::move(chain);
  clip.first_packet_offset = clip.fragments.front()->first_packet_offset;
  uint64_t bytes = 0;
  for (size_t i = 0; i < clip.fragments.size(); ++i) {
    const MtsFragment& f = *clip.fragments[i];
    const bool last = i + 1 == clip.fragments.size();
    // Inside the chain a fragment runs to its cut; the last one ends with its last packet.
    const uint64_t sectors =
        last ? (f.length + 511) / 512 : (f.end_lba > f.start_lba ? f.end_lba - f.start_lba : 0);
    bytes += last ? f.length : sectors * 512;
    if (sectors == 0) continue;
    if (!clip.extents.empty() &&
        clip.extents.back().first_lba + clip.extents.back().sectors == f.start_lba)
      clip.extents.back().sectors += sectors;
    else
      clip.extents.push_back({f.start_lba, sectors});
  }
  clip.size = bytes > clip.first_packet_offset ? bytes - clip.first_packet_offset : 0;
  return clip;
}

void AppendLe64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// What the fragments [from, to) of a chain begin and end with, each stream's counter
// and the clock carried through fragments that lack them.
struct ChainEnds {
  MtsCounters first = NoCounters();
  MtsCounters last = NoCounters();
  int64_t first_clock = kNoClock;
  int64_t last_clock = kNoClock;
};

ChainEnds EndsOf(const std::vector<const MtsFragment*>& chain, size_t from, size_t to) {
  ChainEnds ends;
  for (size_t i = from; i < to; ++i) {
    const MtsFragment& f = *chain[i];
    for (size_t k = 0; k < ends.first.size(); ++k)
      if (ends.first[k] == kNoCounter) ends.first[k] = f.first_counters[k];
    if (ends.first_clock == kNoClock) ends.first_clock = f.first_clock;
    Carry(ends.last, f.last_counters);
    if (f.last_clock != kNoClock) ends.last_clock = f.last_clock;
  }
  if (from < to && chain[from]->stream_start)
    for (int8_t& c : ends.last)
      if (c == kNoCounter) c = 15;
  return ends;
}

uint64_t ChainBytes(const std::vector<const MtsFragment*>& chain) {
  uint64_t bytes = 0;
  for (const MtsFragment* f : chain) bytes += f->length;
  return bytes;
}

// A piece that neither begins a recording nor follows any chain's end may belong inside
// a chain: a stretch whose streams went exactly round their counters between two pieces
// (a burst of 16n video packets without audio, tables or clock) lets the piece after it
// follow the piece before it, and the greedy chaining skips the stretch. Such a left-over
// chain, too small to be kept alone, goes into a joint where it follows the piece before
// and the piece after follows it.
void InsertLeftOverChains(std::vector<std::vector<const MtsFragment*>>& chains) {
  bool moved = true;
  while (moved) {
    moved = false;
    // What every chain holds before and after each of its joints.
    std::vector<std::vector<ChainEnds>> before(chains.size()), after(chains.size());
    for (size_t d = 0; d < chains.size(); ++d) {
      const auto& host = chains[d];
      for (size_t j = 1; j < host.size(); ++j) {
        before[d].push_back(EndsOf(host, j - 1, j));
        if (j > 1) {
          ChainEnds& now = before[d].back();
          const ChainEnds& earlier = before[d][j - 2];
          MtsCounters last = earlier.last;
          Carry(last, now.last);
          now.last = last;
          if (now.last_clock == kNoClock) now.last_clock = earlier.last_clock;
        } else if (host.front()->stream_start) {
          for (int8_t& c : before[d].back().last)
            if (c == kNoCounter) c = 15;
        }
      }
      after[d].resize(host.size());
      for (size_t j = host.size(); j-- > 1;) {
        after[d][j] = EndsOf(host, j, j + 1);
        if (j + 1 < host.size()) {
          for (size_t k = 0; k < after[d][j].first.size(); ++k)
            if (after[d][j].first[k] == kNoCounter) after[d][j].first[k] = after[d][j + 1].first[k];
          if (after[d][j].first_clock == kNoClock)
            after[d][j].first_clock = after[d][j + 1].first_clock;
        }
      }
    }
    for (size_t c = 0; c < chains.size() && !moved; ++c) {
      const auto& piece = chains[c];
      if (piece.front()->stream_start || BeginsRecording(*piece.front()) ||
          ChainBytes(piece) > kMtsSmallestClip)
        continue;
      const ChainEnds inner = EndsOf(piece, 0, piece.size());
      // Of the joints that fit, one where the disk order ascends as well (cards are
      // written forwards); else the first.
      size_t host_at = chains.size();
      size_t joint_at = 0;
      bool in_order = false;
      for (size_t d = 0; d < chains.size() && !in_order; ++d) {
        if (d == c) continue;
        const auto& host = chains[d];
        for (size_t j = 1; j < host.size(); ++j) {
          const ChainEnds& b = before[d][j - 1];
          const ChainEnds& a = after[d][j];
          if (!Follows(b.last, b.last_clock, inner.first, inner.first_clock) ||
              !Follows(inner.last, inner.last_clock, a.first, a.first_clock))
            continue;
          in_order = host[j - 1]->start_lba < piece.front()->start_lba &&
                     piece.back()->start_lba < host[j]->start_lba;
          if (host_at == chains.size() || in_order) {
            host_at = d;
            joint_at = j;
          }
          if (in_order) break;
        }
      }
      if (host_at == chains.size()) continue;
      auto& host = chains[host_at];
      host.insert(host.begin() + static_cast<std::ptrdiff_t>(joint_at), piece.begin(), piece.end());
      chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(c));
      moved = true;
    }
  }
}

std::string CountersText(const MtsCounters& c) {
  std::string out;
  for (int8_t v : c) out += FormatA("%d ", v);
  return out;
}

void TraceClip(const MtsClip& clip) {
  for (const MtsFragment* f : clip.fragments) {
    Trace(FormatA("lba: %llu   offset: %u     ", static_cast<unsigned long long>(f->start_lba),
                  f->first_packet_offset) +
          CountersText(f->first_counters) + "     " +
          FormatA("lba: %llu   offset: %u   ", static_cast<unsigned long long>(f->end_lba),
                  f->last_block_bytes) +
          CountersText(f->last_counters));
  }
  Trace(std::string(72, '-') + " \n");
}

// The fragments not yet in a chain, found by the counters and clock a chain's end asks
// for rather than by trying every one: a fragment is filed under its first counters (as
// a follower) and its last counters (as a predecessor), and within such a bucket by its
// clock. Answers are those of trying every fragment in disk order: the best fit, the
// first of equals.
class FragmentIndex {
 public:
  explicit FragmentIndex(const std::vector<const MtsFragment*>& sorted) : sorted_(sorted) {
    for (size_t i = 0; i < sorted.size(); ++i) {
      const MtsFragment& f = *sorted[i];
      alive_.insert(i);
      if (BeginsRecording(f)) beginners_.insert(i);
      // A stream start begins a recording: it never follows another piece.
      if (!f.stream_start) followers_[Key(f.first_counters)].Add(f.first_clock, i);
      predecessors_[Key(f.last_counters)].Add(f.last_clock, i);
    }
  }

  bool Empty() const { return alive_.empty(); }

  // The first piece that begins a recording, else the first piece; it leaves the index.
  size_t TakeHead() {
    const size_t at = beginners_.empty() ? *alive_.begin() : *beginners_.begin();
    Remove(at);
    return at;
  }

  void Remove(size_t at) {
    const MtsFragment& f = *sorted_[at];
    alive_.erase(at);
    beginners_.erase(at);
    if (!f.stream_start) Drop(followers_, Key(f.first_counters), f.first_clock, at);
    Drop(predecessors_, Key(f.last_counters), f.last_clock, at);
  }

  std::optional<size_t> BestFollower(const MtsCounters& tail, int64_t tail_clock) const {
    return Best(followers_, tail, 1, [&](const MtsCounters& key, const Bucket& bucket) {
      return bucket.Nearest(tail_clock, Continues(tail, key), true);
    });
  }

  std::optional<size_t> BestPredecessor(const MtsCounters& first, int64_t first_clock) const {
    return Best(predecessors_, first, 15, [&](const MtsCounters& key, const Bucket& bucket) {
      return bucket.Nearest(first_clock, Continues(key, first), false);
    });
  }

 private:
  struct Candidate {
    Fit fit;
    size_t at = 0;
  };

  // The pieces filed under one set of counters.
  struct Bucket {
    std::set<size_t> all;
    std::set<size_t> unclocked;
    std::set<std::pair<int64_t, size_t>> clocked;

    void Add(int64_t clock, size_t at) {
      all.insert(at);
      if (clock == kNoClock)
        unclocked.insert(at);
      else
        clocked.insert({clock, at});
    }
    bool Empty() const { return all.empty(); }

    // The best piece of the bucket for a chain end whose clock is `clock`: the one
    // nearest in time after it (`later`) or before it, when its clock confirms; else the
    // first without a clock. Every piece here agrees on `agreeing` streams.
    std::optional<Candidate> Nearest(int64_t clock, uint32_t agreeing, bool later) const {
      if (agreeing == 0 || all.empty()) return std::nullopt;
      if (clock == kNoClock) return Candidate{Fit{false, 0, agreeing}, *all.begin()};
      if (!clocked.empty()) {
        int64_t near;
        if (later) {
          auto it = clocked.lower_bound({clock, 0});
          near = it != clocked.end() ? it->first : clocked.begin()->first;
        } else {
          auto it = clocked.upper_bound({clock, SIZE_MAX});
          near = it != clocked.begin() ? std::prev(it)->first : clocked.rbegin()->first;
        }
        const int64_t step = later ? near - clock : clock - near;
        const int64_t gap = (step % kClockWrap + kClockWrap) % kClockWrap;
        if (gap <= kLongestClockGap)
          return Candidate{Fit{true, gap, agreeing}, clocked.lower_bound({near, 0})->second};
      }
      if (unclocked.empty()) return std::nullopt;
      return Candidate{Fit{false, 0, agreeing}, *unclocked.begin()};
    }
  };
  using Buckets = std::unordered_map<uint32_t, Bucket>;

  static uint32_t Key(const MtsCounters& c) {
    uint32_t key = 0;
    for (int8_t v : c) key = key * 17 + static_cast<uint32_t>(v + 1);
    return key;
  }
  static MtsCounters Counters(uint32_t key) {
    MtsCounters c;
    for (size_t k = c.size(); k-- > 0;) {
      c[k] = static_cast<int8_t>(key % 17) - 1;
      key /= 17;
    }
    return c;
  }

  static void Drop(Buckets& buckets, uint32_t key, int64_t clock, size_t at) {
    auto it = buckets.find(key);
    if (it == buckets.end()) return;
    Bucket& b = it->second;
    b.all.erase(at);
    b.unclocked.erase(at);
    if (clock != kNoClock) b.clocked.erase({clock, at});
    if (b.Empty()) buckets.erase(it);
  }

  // The best candidate of the buckets that can hold a piece meeting `end`: a stream the
  // end knows takes the counter `step` (mod 16) from it or none; one it does not know
  // takes any.
  template <typename InBucket>
  static std::optional<size_t> Best(const Buckets& buckets, const MtsCounters& end, int step,
                                    const InBucket& in_bucket) {
    std::optional<Candidate> best;
    auto consider = [&](const MtsCounters& key, const Bucket& bucket) {
      const auto c = in_bucket(key, bucket);
      if (c &&
          (!best || Better(c->fit, best->fit) || (!Better(best->fit, c->fit) && c->at < best->at)))
        best = c;
    };
    size_t combinations = 1;
    for (int8_t v : end) combinations *= v == kNoCounter ? 17 : 2;
    if (combinations >= buckets.size()) {
      for (const auto& [key, bucket] : buckets) consider(Counters(key), bucket);
    } else {
      std::vector<MtsCounters> keys{MtsCounters{}};
      for (size_t k = 0; k < end.size(); ++k) {
        std::vector<int8_t> values{kNoCounter};
        if (end[k] == kNoCounter) {
          for (int8_t v = 0; v < 16; ++v) values.push_back(v);
        } else {
          values.push_back(static_cast<int8_t>((end[k] + step) & 0x0F));
        }
        std::vector<MtsCounters> grown;
        for (const MtsCounters& partial : keys)
          for (int8_t v : values) {
            MtsCounters next = partial;
            next[k] = v;
            grown.push_back(next);
          }
        keys = std::move(grown);
      }
      for (const MtsCounters& key : keys) {
        auto it = buckets.find(Key(key));
        if (it != buckets.end()) consider(key, it->second);
      }
    }
    if (!best) return std::nullopt;
    return best->at;
  }

  const std::vector<const MtsFragment*>& sorted_;
  std::set<size_t> alive_;
  std::set<size_t> beginners_;
  Buckets followers_;
  Buckets predecessors_;
};
}  // namespace

std::vector<MtsClip> ChainMtsFragments(const HitList& items) {
  std::vector<const MtsFragment*> sorted;
  for (const HitEntry& item : items)
    if (const MtsFragment* f = FragmentOf(item)) sorted.push_back(f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const MtsFragment* a, const MtsFragment* b) {
    return a->start_lba < b->start_lba;
  });

  FragmentIndex left(sorted);
  std::vector<std::vector<const MtsFragment*>> chains;
  while (!left.Empty()) {
    std::vector<const MtsFragment*> chain{sorted[left.TakeHead()]};

    // The counters the chain ends and begins with, carried through pieces that lack a
    // stream. A chain from a stream start expects counter 0 (15 + 1) of a stream it has
    // not met yet.
    const MtsFragment& head = *chain.front();
    MtsCounters tail = head.last_counters;
    if (head.stream_start)
      for (int8_t& c : tail)
        if (c == kNoCounter) c = 15;
    MtsCounters first = head.first_counters;

    int64_t tail_clock = head.last_clock;
    int64_t first_clock = head.first_clock;

    for (;;) {
      // The piece that follows the tail best (the first of equals); else the one that
      // goes before the head best.
      if (const auto next = left.BestFollower(tail, tail_clock)) {
        const MtsFragment& f = *sorted[*next];
        left.Remove(*next);
        Carry(tail, f.last_counters);
        if (f.last_clock != kNoClock) tail_clock = f.last_clock;
        chain.push_back(&f);
        continue;
      }
      if (chain.front()->stream_start) break;
      const auto before = left.BestPredecessor(first, first_clock);
      if (!before) break;
      const MtsFragment& f = *sorted[*before];
      left.Remove(*before);
      MtsCounters earlier = f.first_counters;
      for (size_t k = 0; k < earlier.size(); ++k)
        if (earlier[k] == kNoCounter) earlier[k] = first[k];
      first = earlier;
      if (f.first_clock != kNoClock) first_clock = f.first_clock;
      chain.insert(chain.begin(), &f);
    }

    chains.push_back(std::move(chain));
  }
  InsertLeftOverChains(chains);

  std::vector<MtsClip> clips;
  for (auto& chain : chains) {
    MtsClip clip = BuildClip(std::move(chain));
    TraceClip(clip);
    if (clip.size > kMtsSmallestClip) clips.push_back(std::move(clip));
  }
  return clips;
}

uint32_t AddMtsClips(const std::vector<MtsClip>& clips, PartInfo& videos) {
  NodeTable& table = TableOf(videos);
  uint32_t added = 0;
  for (const MtsClip& clip : clips) {
    if (clip.extents.empty()) continue;
    FileNode node;
    node.parent = kMtsTypeCode;
    node.type_code = kMtsTypeCode;
    node.SetKind(NodeKind::File);
    node.runs_format = RunsFormat::Extents;
    std::string trace = "FileFrag(LBA,Size): ";
    for (const MtsExtent& e : clip.extents) {
      AppendLe64(node.runs, e.first_lba);
      AppendLe64(node.runs, e.sectors);
      trace += FormatA("[0x%llx,0x%llx]", static_cast<unsigned long long>(e.first_lba),
                       static_cast<unsigned long long>(e.sectors));
    }
    Trace(trace);
    node.start_lba = clip.extents.front().first_lba;
    node.size = clip.size;
    // Where the first packet starts in the first sector, for a writer that begins there.
    node.lead_bytes = clip.first_packet_offset;
    node.name = Format16("0x%llX.mts", static_cast<unsigned long long>(node.start_lba));
    if (AddCarvedNode(table, std::move(node)) != 0) ++added;
  }
  return added;
}

bool ReassembleMts(const HitList& items, const PartInfo& device, PartInfo& out) {
  const std::vector<MtsClip> clips = ChainMtsFragments(items);
  if (clips.empty()) return false;
  PartInfo part;
  part.label = GetText(u"VideoFile");
  part.fs_type = FsType::Carved;
  part.device_path = device.device_path;
  CreateRootAndLost(part);
  if (AddMtsClips(clips, part) == 0) {
    FreeTable(part);
    return false;
  }
  LinkTree(part, false);
  out = std::move(part);
  return true;
}

}  // namespace salvor
