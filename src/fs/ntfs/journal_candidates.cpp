// Candidates of the NTFS journal analysis and what they add to the node table.
#include "fs/ntfs/journal_candidates.h"

#include <algorithm>

#include "base/strings.h"
#include "base/texts.h"
#include "base/tracked_memory.h"
#include "fs/ntfs/logfile.h"
#include "fs/ntfs/node_data.h"
#include "fs/ntfs/ntfs_types.h"
#include "fs/ntfs/run_list.h"
#include "fs/ntfs/usn_journal.h"
#include "results/node_table.h"

namespace salvor {

namespace {

// Caps how many events BuildLogCandidates keeps; events past this count are dropped before
// sorting.
constexpr size_t kMaxEvents = 4'493'897;
// AnalyzeJournal accepts a $LogFile only if its size lies between kMinLogBytes and kMaxLogBytes
// inclusive; otherwise it returns before reading anything.
constexpr uint64_t kMinLogBytes = 0x4000;
constexpr uint64_t kMaxLogBytes = 0x8000000;
// Events for record numbers below this are skipped when candidates are built, and ResolveLogParent
// returns such numbers unchanged.
constexpr uint32_t kFirstUserRecord = 6;
// Made directories nest at most this deep for one lookup; deeper chains end in FileLost.
constexpr uint32_t kMaxMadeDepth = 64;
constexpr uint16_t kTrackSite = 318;

// A node counts as named only if it has a non-empty name, so SameName is false whenever either
// side is missing a name. Two nameless nodes therefore never match.
bool Named(const FileNode& node) {
  return node.name && !node.name->empty();
}
bool SameName(const FileNode& a, const FileNode& b) {
  return Named(a) && Named(b) && *a.name == *b.name;
}

// Writes from's run bytes into into's runs starting at attribute_offset % 8, growing into with
// zero bytes when needed. For example, offset 13 with 4 bytes of runs writes bytes 5..8, growing a
// 3-byte buffer to 9. Overlapping bytes are overwritten, and a non-zero start_lba in from replaces
// into's.
void MergeRuns(LogEvent& into, const LogEvent& from) {
  const size_t at = from.attribute_offset % 8;
  const std::vector<uint8_t>& runs = from.node.runs;
  if (runs.empty()) return;
  if (into.node.runs.size() < at + runs.size()) into.node.runs.resize(at + runs.size(), 0);
  std::copy(runs.begin(), runs.end(), into.node.runs.begin() + at);
  if (from.node.start_lba != 0) into.node.start_lba = from.node.start_lba;
}

// Only a packed time above 0xFFFFFF replaces the held one, so a zero or small time in a later
// event keeps the earlier value.
void TakeTimes(LogEvent& into, const LogEvent& from) {
  if (from.node.created > 0xFFFFFF) into.node.created = from.node.created;
  if (from.node.modified > 0xFFFFFF) into.node.modified = from.node.modified;
}

// Pushes the candidate, and when other_number is set also a copy whose parent_number and
// node.parent are other_number, so the file appears under both directories.
void Emit(LogEvent& candidate, std::vector<LogEvent>& out) {
  out.push_back(candidate);
  if (candidate.other_number != 0) {
    LogEvent twin = candidate;
    twin.parent_number = candidate.other_number;
    twin.node.parent = candidate.other_number;
    out.push_back(std::move(twin));
  }
}

LogEvent EmptyCandidate(uint32_t number) {
  LogEvent c;
  c.record_number = number;
  c.node.number = number;
  return c;
}

// The runs' first sector, as the MFT walk records it for a node with runs.
uint64_t FirstRunLba(const FileNode& node, const PartInfo& part) {
  RunList runs;
  // Yields 0 when the runs don't decode or the first run is sparse.
  return DecodeRunsToLba(node.runs, part, runs) && !IsSparseLba(runs.front().start_lba)
             ? runs.front().start_lba
             : 0;
}

}  // namespace

// Events are sorted by record, then LSN; the sort is stable, so equal LSNs keep their order.
// Records below kFirstUserRecord are skipped, and each record's events are folded in LSN order
// into cur. cur is emitted whenever a new name starts a different file, so one record can yield
// several candidates.
std::vector<LogEvent> BuildLogCandidates(std::vector<LogEvent> events) {
  if (events.size() > kMaxEvents) events.resize(kMaxEvents);
  std::stable_sort(events.begin(), events.end(), [](const LogEvent& a, const LogEvent& b) {
    return a.record_number != b.record_number ? a.record_number < b.record_number : a.lsn < b.lsn;
  });
  std::vector<LogEvent> out;
  size_t i = 0;
  while (i < events.size() && events[i].record_number < kFirstUserRecord) ++i;
  while (i < events.size()) {
    const uint32_t number = events[i].record_number;
    LogEvent cur = EmptyCandidate(number);
    bool first_index = true;
    // Emits cur and resets it to a blank candidate for the same record; this runs when an
    // allocation or a differently named record image ends the current file.
    auto emit_current = [&] {
      Emit(cur, out);
      cur = EmptyCandidate(number);
    };
    for (; i < events.size() && events[i].record_number == number; ++i) {
      const LogEvent& ev = events[i];
      switch (ev.event_type) {
        // Delete records from the change journal pass straight through as their own candidates,
        // marked from_journal, without touching cur.
        case kEvJournalDelete: {
          LogEvent copy = ev;
          copy.from_journal = 1;
          Emit(copy, out);
          break;
        }
        case kEvRecordAllocated:
          if (Named(cur.node)) emit_current();
          break;
        // A record image with cur's name only supplies runs if cur has none yet. A new name ends a
        // named cur and starts a fresh candidate from the image, with its linking fields reset and
        // runs re-merged at the image's offset.
        case kEvInitRecord:
          if (SameName(cur.node, ev.node)) {
            if (cur.node.runs.empty()) MergeRuns(cur, ev);
            break;
          }
          if (Named(cur.node)) emit_current();
          if (Named(ev.node)) {
            cur = ev;
            cur.node.runs.clear();
            cur.node.children.clear();
            cur.name_space = 0;
            cur.other_number = 0;
            cur.made_number = 0;
            cur.from_journal = 0;
            cur.parent_number = ev.node.parent;
            MergeRuns(cur, ev);
          }
          break;
        case kEvIndexAdd:
        case kEvIndexDelete:
          // The record's first index event sets the parent. Later index additions whose name
          // starts with '$' record a second parent in other_number, which Emit turns into a twin.
          if (first_index) {
            cur.parent_number = ev.node.parent;
            cur.node.parent = ev.node.parent;
            first_index = false;
          } else if (ev.event_type == kEvIndexAdd && Named(ev.node) && (*ev.node.name)[0] == u'$') {
            cur.other_number = ev.node.parent;
          }
          // cur keeps the first name it sees. A differing later name replaces it only when cur's
          // name_space lacks bit 0 and the event's has it.
          if (!Named(cur.node)) {
            cur.node.name = ev.node.name;
            cur.name_space = ev.name_space;
          } else if (Named(ev.node) && *cur.node.name != *ev.node.name && !(cur.name_space & 1) &&
                     (ev.name_space & 1)) {
            cur.node.name = ev.node.name;
            cur.name_space = ev.name_space;
          }
          if (ev.node.size != 0) cur.node.size = ev.node.size;
          cur.node.SetKind(ev.node.Kind());
          TakeTimes(cur, ev);
          break;
        case kEvTimes:
          TakeTimes(cur, ev);
          break;
        case kEvSize:
          cur.node.size = ev.node.size;
          break;
        case kEvMappingPairs:
        case kEvClustersSet:
        case kEvClustersClear:
          MergeRuns(cur, ev);
          break;
        default:
          break;
      }
      cur.lsn = ev.lsn;
    }
    // After the record's last event, a named cur is emitted and an unnamed one is dropped.
    if (Named(cur.node)) Emit(cur, out);
  }
  return out;
}

LogCandidateSet::LogCandidateSet(PartInfo& part, const JournalVolume& volume,
                                 std::vector<LogEvent> candidates)
    : part_(part), volume_(volume), candidates_(std::move(candidates)) {}

// Binary search over candidates_, which BuildLogCandidates left in record-number order; the
// comparator handles both argument orders that equal_range passes. An unknown number yields an
// empty span.
std::span<LogEvent> LogCandidateSet::CandidatesOf(uint32_t number) {
  auto [first, last] = std::equal_range(
      candidates_.begin(), candidates_.end(), number, [](const auto& a, const auto& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, LogEvent>)
          return a.record_number < b;
        else
          return a < b.record_number;
      });
  return std::span<LogEvent>(first, last);
}

// Gives a size, and runs when known, to named deleted files whose size is 0 and that hold no
// attribute list. Across the node's candidates, the last non-zero size wins, as does the last run
// list under 1024 bytes. Without a size, the node is left as it was.
void LogCandidateSet::FillDeletedFromLog() {
  NodeTable& table = TableOf(part_);
  const uint32_t end = table.nextNumber();
  for (uint32_t n = NodeTable::kRoot; n < end; ++n) {
    FileNode* node = table.LookupNode(n);
    if (!node || !Named(*node) || node->Kind() != NodeKind::DeletedFile || node->size != 0 ||
        node->HoldsAttrList())
      continue;
    uint64_t size = 0;
    const std::vector<uint8_t>* runs = nullptr;
    for (const LogEvent& c : CandidatesOf(n)) {
      if (c.node.size != 0) size = c.node.size;
      if (!c.node.runs.empty() && c.node.runs.size() < 1024) runs = &c.node.runs;
    }
    if (size == 0) continue;
    node->size = size;
    node->flags.Set(kNtfsJournalFlag);
    if (runs) {
      node->runs = *runs;
      node->flags.Clear(NodeFlag::Resident);
      node->start_lba = FirstRunLba(*node, part_);
    }
  }
}

// Returns the record number itself if the table still holds that name there. Otherwise it makes a
// deleted directory once per candidate, remembered in made_number. made_number is set before the
// directory's own parent is resolved, so a chain leading back here returns made instead of
// recursing, and a parent equal to made becomes kLost. Non-directories, full depth and a failed
// AddNode give kLost.
uint32_t LogCandidateSet::MakeLogDirectory(LogEvent& c) {
  if (!c.node.IsDir()) return NodeTable::kLost;
  NodeTable& table = TableOf(part_);
  const FileNode* existing = table.LookupNode(c.record_number);
  if (existing && SameName(*existing, c.node)) return c.record_number;
  if (c.made_number != 0) return c.made_number;
  if (depth_ >= kMaxMadeDepth) return NodeTable::kLost;
  FileNode dir = c.node;
  dir.number = 0;
  dir.parent = NodeTable::kLost;
  dir.children.clear();
  dir.runs.clear();
  dir.size = 0;
  dir.start_lba = 0;
  dir.SetKind(NodeKind::DeletedDir);
  dir.flags.Clear(NodeFlag::Resident);
  dir.flags.Set(kNtfsJournalFlag);
  const uint32_t made = AddNode(part_, std::move(dir), false);
  if (made == 0) return NodeTable::kLost;
  c.made_number = made;
  ++depth_;
  const uint32_t parent = ResolveDirParent(c.node.parent, c.lsn);
  --depth_;
  if (FileNode* node = table.LookupNode(made))
    node->parent = parent == made ? NodeTable::kLost : parent;
  return made;
}

// Prefers the first directory candidate logged after the reference's LSN, then the last directory
// candidate, then the first candidate of any kind. MakeLogDirectory turns a non-directory into
// kLost. Numbers without candidates come back unchanged.
uint32_t LogCandidateSet::ResolveLogParent(uint32_t p, const LogEvent* reference) {
  if (p < kFirstUserRecord) return p;
  std::span<LogEvent> cands = CandidatesOf(p);
  if (cands.empty()) return p;
  LogEvent* pick = nullptr;
  if (reference) {
    for (LogEvent& c : cands)
      if (c.node.IsDir() && c.lsn > reference->lsn) {
        pick = &c;
        break;
      }
  }
  if (!pick)
    for (LogEvent& c : cands)
      if (c.node.IsDir()) pick = &c;
  if (!pick) pick = &cands.front();
  return MakeLogDirectory(*pick);
}

// Numbers up to kRoot pass through. Otherwise the first directory candidate at or after lsn
// becomes a directory. Failing that, the number stands only if the table holds a named directory
// there; else the result is kLost.
uint32_t LogCandidateSet::ResolveDirParent(uint32_t p, uint64_t lsn) {
  if (p <= NodeTable::kRoot) return p;
  for (LogEvent& c : CandidatesOf(p))
    if (c.node.IsDir() && c.lsn >= lsn) return MakeLogDirectory(c);
  const FileNode* node = TableOf(part_).LookupNode(p);
  return node && Named(*node) && node->IsDir() ? p : NodeTable::kLost;
}

// Each named deleted node is re-parented unless its top ancestor, other than itself, is a
// '$'-named directory. A candidate with the same parent and name lets the parent be chosen
// relative to that candidate's LSN. Without one, the parent is resolved only when the table has no
// directory at it.
void LogCandidateSet::ReparentFromLog() {
  NodeTable& table = TableOf(part_);
  const uint32_t end = table.nextNumber();
  for (uint32_t n = 1; n < end; ++n) {
    FileNode* node = table.LookupNode(n);
    if (!node || !Named(*node) || !node->IsDeleted()) continue;
    if (const auto top = table.TopAncestor(n)) {
      const FileNode* dir = table.LookupNode(*top);
      if (dir && *top != n && dir->IsDir() && Named(*dir) && (*dir->name)[0] == u'$') continue;
    }
    const uint32_t parent = node->parent;
    const LogEvent* same = nullptr;
    for (const LogEvent& c : CandidatesOf(n))
      if (c.node.parent == parent && SameName(c.node, *node)) {
        same = &c;
        break;
      }
    uint32_t resolved = parent;
    if (same) {
      resolved = ResolveLogParent(parent, same);
    } else {
      const FileNode* p = table.LookupNode(parent);
      if (!p || !p->IsDir()) resolved = ResolveLogParent(parent, nullptr);
    }
    // The table may have grown; look the node up again.
    if (FileNode* again = table.LookupNode(n); again && resolved != n) again->parent = resolved;
  }
}

std::optional<uint64_t> LogCandidateSet::GuessDataStart(const LogEvent& c) const {
  const uint32_t n = c.record_number;
  if (n < 20) return std::nullopt;
  const NodeTable& table = *part_.nodes;
  const int64_t cluster_bytes = volume_.ClusterBytes();
  const int64_t spc = volume_.spc;
  auto usable = [&](uint32_t number) -> const FileNode* {
    const FileNode* node = table.LookupNode(number);
    // Only a file with data on the disk says where other data lies.
    if (!node || !Named(*node) || node->flags.Has(NodeFlag::Resident) || !node->IsFile() ||
        node->start_lba == 0 || IsSparseLba(node->start_lba))
      return nullptr;
    return node;
  };
  auto clusters_of = [&](uint64_t size) {
    return static_cast<int64_t>((size + cluster_bytes - 1) / cluster_bytes);
  };
  int64_t start = 0;
  // Neighbours are checked alternately (n-1, n+1, n-2, n+2, up to 15 away), and the first usable
  // one sets the start. With 4096-byte clusters and spc 8, a preceding file at sector 1000 of 5000
  // bytes spans 2 clusters, giving 1016. A following file at 1000 with a 5000-byte candidate gives
  // 984. Since n is at least 20, n - i never drops below 5.
  for (uint32_t i = 1; i <= 15; ++i) {
    if (const FileNode* before = usable(n - i)) {
      start = static_cast<int64_t>(before->start_lba) + clusters_of(before->size) * spc;
      break;
    }
    if (const FileNode* after = usable(n + i)) {
      start = static_cast<int64_t>(after->start_lba) - clusters_of(c.node.size) * spc;
      break;
    }
  }
  // With no usable neighbour, or a guess at or below the volume start, the start falls back to 128
  // sectors past the volume start.
  const int64_t floor = static_cast<int64_t>(volume_.start_lba);
  if (start <= floor) return volume_.start_lba + 128;
  return static_cast<uint64_t>(start);
}

// Adds deleted files the table lacks. Skipped are non-file candidates, journal-delete copies,
// nameless ones, and those whose record number still holds the same name. Also skipped are
// candidates whose parent already has a same-named child with equal runs, or any such child when
// the candidate has no runs.
void LogCandidateSet::AddLogCandidates() {
  NodeTable& table = TableOf(part_);
  // LinkTree fills the children lists that the sibling check below walks.
  table.LinkTree(false, part_.fs_type);
  for (LogEvent& c : candidates_) {
    if (!c.node.IsFile() || c.from_journal || !Named(c.node)) continue;
    const FileNode* same = table.LookupNode(c.record_number);
    if (same && SameName(*same, c.node)) continue;
    bool known = false;
    if (const FileNode* parent = table.LookupNode(c.node.parent); parent && Named(*parent)) {
      for (uint32_t child : parent->children) {
        const FileNode* sibling = table.LookupNode(child);
        if (sibling && SameName(*sibling, c.node) &&
            (c.node.runs.empty() || sibling->runs == c.node.runs)) {
          known = true;
          break;
        }
      }
    }
    if (known) continue;
    FileNode node = c.node;
    node.children.clear();
    // A non-resident candidate with a size but no runs gets a single guessed run at
    // GuessDataStart. If no run can be built, it is added without data.
    if (node.flags.Has(NodeFlag::Resident) || node.runs.empty()) {
      node.runs.clear();
      node.start_lba = 0;
      // Resident data lived in the FILE record, which is gone; there is nothing to place.
      if (!node.flags.Has(NodeFlag::Resident) && node.size != 0) {
        if (const auto start = GuessDataStart(c)) {
          if (auto pairs = SingleRunPairs(volume_.spc, volume_.start_lba, *start, node.size)) {
            node.runs = std::move(*pairs);
            node.start_lba = *start;
          }
        }
      }
      node.flags.Clear(NodeFlag::Resident);
    } else {
      node.start_lba = FirstRunLba(node, part_);
    }
    node.parent = ResolveDirParent(c.node.parent, c.lsn);
    node.number = 0;
    node.SetKind(NodeKind::DeletedFile);
    if (node.HoldsAttrList()) node.runs_format = RunsFormat::MappingPairs;
    node.flags.Clear(NodeFlag::Hidden);
    node.flags.Set(kNtfsJournalFlag);
    AddNode(part_, std::move(node), true);
  }
}

// Requires record 2 named $LogFile within the size limits, record 6 named $Bitmap, and a non-zero
// sectors-per-cluster count. $Bitmap's non-sparse runs become extents relative to the partition
// start, which MakeBitmapEvent checks against.
void AnalyzeJournal(DiskHandle& handle, PartInfo& part, const FsParseOptions& options) {
  NodeTable& table = TableOf(part);
  const FileNode* log_node = table.LookupNode(2);
  if (!log_node || !log_node->name || *log_node->name != u"$LogFile" ||
      log_node->size < kMinLogBytes || log_node->size > kMaxLogBytes)
    return;
  FileNode* bitmap_node = table.LookupNode(6);
  if (!bitmap_node || !bitmap_node->name || *bitmap_node->name != u"$Bitmap") return;

  JournalVolume volume;
  volume.start_lba = part.start_lba;
  volume.spc = NtfsSectorsPerCluster(part);
  volume.part = &part;
  if (volume.spc == 0) return;
  RunList bitmap_runs;
  if (!GetNtfsNodeRuns(part, *bitmap_node, bitmap_runs)) return;
  for (const Run& run : bitmap_runs)
    if (!IsSparseRun(run) && run.start_lba >= part.start_lba)
      volume.bitmap_extents.emplace_back(run.start_lba - part.start_lba, run.sectors);

  const uint64_t log_size = log_node->size;
  // The buffer is one log page larger than the file, while the pages span only log_size bytes. It
  // is released once events are made, before the cluster and delete steps.
  TrackedBuffer log(log_size + kLogPageSize, kTrackSite);
  uint64_t copied = 0;
  if (!ReadNodeData(handle, *log_node, part, options.stop, log_size, log.data(), &copied)) return;
  std::span<uint8_t> pages(log.data(), log_size);
  ApplyLogPageFixups(pages);
  std::vector<LogEvent> events;
  {
    std::vector<LogRecordCopy> records = CollectLogRecords(pages);
    OrderLogRecords(records, volume.ClusterBytes());
    auto progress = [&](size_t i, size_t n) {
      if (!options.show_status) return;
      const std::u16string line =
          GetText(u"DepthAnalysis") + u"  " + Utf8ToUtf16(std::to_string(i * 100 / n)) + u"%";
      options.PostStatus(line, GetText(u"WaitScanData"));
    };
    events = MakeLogEvents(records, volume, progress);
  }
  log.reset();
  AttributeClusterEvents(events);
  if (events.empty() || options.StopRequested()) return;

  const std::vector<UsnDeleteRecord> deletes = ReadUsnDeletes(handle, part, options.stop);
  InterleaveDeletes(events, deletes);
  // Cluster events get their owners before candidates are built. Reparenting runs before
  // AddLogCandidates, whose new files take their parents from ResolveDirParent instead.
  LogCandidateSet set(part, volume, BuildLogCandidates(std::move(events)));
  set.FillDeletedFromLog();
  set.ReparentFromLog();
  set.AddLogCandidates();
}

}  // namespace salvor
