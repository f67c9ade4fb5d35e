// Candidates of the NTFS journal analysis and what they add to the node table.
#include "fs/ntfs/journal_candidates.h"

#include <algorithm>

#include "base/strings.h"
#include "base/texts.h"
#include "base/tracked_memory.h"
#include "device/status_mailbox.h"
#include "fs/ntfs/logfile.h"
#include "fs/ntfs/node_data.h"
#include "fs/ntfs/ntfs_types.h"
#include "fs/ntfs/run_list.h"
#include "fs/ntfs/usn_journal.h"
#include "results/node_table.h"

namespace salvor {

namespace {

constexpr size_t kMaxEvents = 4'493'897;
constexpr uint64_t kMinLogBytes = 0x4000;
constexpr uint64_t kMaxLogBytes = 0x8000000;
constexpr uint32_t kFirstUserRecord = 6;
// Made directories nest at most this deep for one lookup; deeper chains end in FileLost.
constexpr uint32_t kMaxMadeDepth = 64;
constexpr uint16_t kTrackSite = 318;

bool Named(const FileNode& node) {
  return node.name && !node.name->empty();
}
bool SameName(const FileNode& a, const FileNode& b) {
  return Named(a) && Named(b) && *a.name == *b.name;
}

void MergeRuns(LogEvent& into, const LogEvent& from) {
  const size_t at = from.attributeOffset % 8;
  const std::vector<uint8_t>& runs = from.node.runs;
  if (runs.empty()) return;
  if (into.node.runs.size() < at + runs.size()) into.node.runs.resize(at + runs.size(), 0);
  std::copy(runs.begin(), runs.end(), into.node.runs.begin() + at);
  into.node.extraLen = static_cast<uint32_t>(into.node.runs.size());
  if (from.node.startLba != 0) into.node.startLba = from.node.startLba;
}

void TakeTimes(LogEvent& into, const LogEvent& from) {
  if (from.node.created > 0xFFFFFF) into.node.created = from.node.created;
  if (from.node.modified > 0xFFFFFF) into.node.modified = from.node.modified;
}

void Emit(LogEvent& candidate, std::vector<LogEvent>& out) {
  out.push_back(candidate);
  if (candidate.otherNumber != 0) {
    LogEvent twin = candidate;
    twin.parentNumber = candidate.otherNumber;
    twin.node.parent = candidate.otherNumber;
    out.push_back(std::move(twin));
  }
}

LogEvent EmptyCandidate(uint32_t number) {
  LogEvent c;
  c.recordNumber = number;
  c.node.number = number;
  return c;
}

// The runs' first sector, as the MFT walk records it for a node with runs.
uint64_t FirstRunLba(const FileNode& node, const PartInfo& part) {
  RunList runs;
  return DecodeRunsToLba(node.runs, part, runs) && !IsSparseLba(runs.front().StartLba)
             ? runs.front().StartLba
             : 0;
}

}  // namespace

std::vector<LogEvent> BuildLogCandidates(std::vector<LogEvent> events) {
  if (events.size() > kMaxEvents) events.resize(kMaxEvents);
  std::stable_sort(events.begin(), events.end(), [](const LogEvent& a, const LogEvent& b) {
    return a.recordNumber != b.recordNumber ? a.recordNumber < b.recordNumber : a.lsn < b.lsn;
  });
  std::vector<LogEvent> out;
  size_t i = 0;
  while (i < events.size() && events[i].recordNumber < kFirstUserRecord) ++i;
  while (i < events.size()) {
    const uint32_t number = events[i].recordNumber;
    LogEvent cur = EmptyCandidate(number);
    bool first_index = true;
    auto emit_current = [&] {
      Emit(cur, out);
      cur = EmptyCandidate(number);
    };
    for (; i < events.size() && events[i].recordNumber == number; ++i) {
      const LogEvent& ev = events[i];
      switch (ev.eventType) {
        case kEvJournalDelete: {
          LogEvent copy = ev;
          copy.fromJournal = 1;
          Emit(copy, out);
          break;
        }
        case kEvRecordAllocated:
          if (Named(cur.node)) emit_current();
          break;
        case kEvInitRecord:
          if (SameName(cur.node, ev.node)) {
            if (cur.node.runs.empty()) MergeRuns(cur, ev);
            break;
          }
          if (Named(cur.node)) emit_current();
          if (Named(ev.node)) {
            cur = ev;
            cur.node.runs.clear();
            cur.node.extraLen = 0;
            cur.node.children.clear();
            cur.nameSpace = 0;
            cur.otherNumber = 0;
            cur.madeNumber = 0;
            cur.fromJournal = 0;
            cur.parentNumber = ev.node.parent;
            MergeRuns(cur, ev);
          }
          break;
        case kEvIndexAdd:
        case kEvIndexDelete:
          if (first_index) {
            cur.parentNumber = ev.node.parent;
            cur.node.parent = ev.node.parent;
            first_index = false;
          } else if (ev.eventType == kEvIndexAdd && Named(ev.node) && (*ev.node.name)[0] == u'$') {
            cur.otherNumber = ev.node.parent;
          }
          if (!Named(cur.node)) {
            cur.node.name = ev.node.name;
            cur.nameSpace = ev.nameSpace;
          } else if (Named(ev.node) && *cur.node.name != *ev.node.name && !(cur.nameSpace & 1) &&
                     (ev.nameSpace & 1)) {
            cur.node.name = ev.node.name;
            cur.nameSpace = ev.nameSpace;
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
    if (Named(cur.node)) Emit(cur, out);
  }
  return out;
}

LogCandidateSet::LogCandidateSet(PartInfo& part, const JournalVolume& volume,
                                 std::vector<LogEvent> candidates)
    : part_(part), volume_(volume), candidates_(std::move(candidates)) {}

std::span<LogEvent> LogCandidateSet::CandidatesOf(uint32_t number) {
  auto [first, last] = std::equal_range(
      candidates_.begin(), candidates_.end(), number, [](const auto& a, const auto& b) {
        if constexpr (std::is_same_v<std::decay_t<decltype(a)>, LogEvent>)
          return a.recordNumber < b;
        else
          return a < b.recordNumber;
      });
  return std::span<LogEvent>(first, last);
}

void LogCandidateSet::FillDeletedFromLog() {
  NodeTable& table = TableOf(part_);
  const uint32_t end = table.nextNumber();
  for (uint32_t n = NodeTable::kRoot; n < end; ++n) {
    FileNode* node = table.LookupNode(n);
    if (!node || !Named(*node) || node->Kind() != NodeKind::DeletedFile || node->size != 0 ||
        node->flags.Has(NodeFlag::AttrListPending))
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
      node->extraLen = static_cast<uint32_t>(runs->size());
      node->flags.Clear(NodeFlag::Resident);
      node->startLba = FirstRunLba(*node, part_);
    }
  }
}

uint32_t LogCandidateSet::MakeLogDirectory(LogEvent& c) {
  if (!c.node.IsDir()) return NodeTable::kLost;
  NodeTable& table = TableOf(part_);
  const FileNode* existing = table.LookupNode(c.recordNumber);
  if (existing && SameName(*existing, c.node)) return c.recordNumber;
  if (c.madeNumber != 0) return c.madeNumber;
  if (depth_ >= kMaxMadeDepth) return NodeTable::kLost;
  FileNode dir = c.node;
  dir.number = 0;
  dir.parent = NodeTable::kLost;
  dir.children.clear();
  dir.runs.clear();
  dir.extraLen = 0;
  dir.size = 0;
  dir.startLba = 0;
  dir.SetKind(NodeKind::DeletedDir);
  dir.flags.Clear(NodeFlag::Resident);
  dir.flags.Set(kNtfsJournalFlag);
  const uint32_t made = AddNode(part_, std::move(dir), false);
  if (made == 0) return NodeTable::kLost;
  c.madeNumber = made;
  ++depth_;
  const uint32_t parent = ResolveDirParent(c.node.parent, c.lsn);
  --depth_;
  if (FileNode* node = table.LookupNode(made))
    node->parent = parent == made ? NodeTable::kLost : parent;
  return made;
}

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

uint32_t LogCandidateSet::ResolveDirParent(uint32_t p, uint64_t lsn) {
  if (p <= NodeTable::kRoot) return p;
  for (LogEvent& c : CandidatesOf(p))
    if (c.node.IsDir() && c.lsn >= lsn) return MakeLogDirectory(c);
  const FileNode* node = TableOf(part_).LookupNode(p);
  return node && Named(*node) && node->IsDir() ? p : NodeTable::kLost;
}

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
  const uint32_t n = c.recordNumber;
  if (n < 20) return std::nullopt;
  const NodeTable& table = *part_.Nodes;
  const int64_t cluster_bytes = volume_.ClusterBytes();
  const int64_t spc = volume_.spc;
  auto usable = [&](uint32_t number) -> const FileNode* {
    const FileNode* node = table.LookupNode(number);
    // Only a file with data on the disk says where other data lies.
    if (!node || !Named(*node) || node->flags.Has(NodeFlag::Resident) || !node->IsFile() ||
        node->startLba == 0 || IsSparseLba(node->startLba))
      return nullptr;
    return node;
  };
  auto clusters_of = [&](uint64_t size) {
    return static_cast<int64_t>((size + cluster_bytes - 1) / cluster_bytes);
  };
  int64_t start = 0;
  for (uint32_t i = 1; i <= 15; ++i) {
    if (const FileNode* before = usable(n - i)) {
      start = static_cast<int64_t>(before->startLba) + clusters_of(before->size) * spc;
      break;
    }
    if (const FileNode* after = usable(n + i)) {
      start = static_cast<int64_t>(after->startLba) - clusters_of(c.node.size) * spc;
      break;
    }
  }
  const int64_t floor = static_cast<int64_t>(volume_.startLba);
  if (start <= floor) return volume_.startLba + 128;
  return static_cast<uint64_t>(start);
}

void LogCandidateSet::AddLogCandidates() {
  NodeTable& table = TableOf(part_);
  table.LinkTree(false, part_.FsType);
  for (LogEvent& c : candidates_) {
    if (!c.node.IsFile() || c.fromJournal || !Named(c.node)) continue;
    const FileNode* same = table.LookupNode(c.recordNumber);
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
    if (node.flags.Has(NodeFlag::Resident) || node.runs.empty() || node.extraLen == 0) {
      node.runs.clear();
      node.extraLen = 0;
      node.startLba = 0;
      // Resident data lived in the FILE record, which is gone; there is nothing to place.
      if (!node.flags.Has(NodeFlag::Resident) && node.size != 0) {
        if (const auto start = GuessDataStart(c)) {
          if (auto pairs = SingleRunPairs(volume_.spc, volume_.startLba, *start, node.size)) {
            node.runs = std::move(*pairs);
            node.extraLen = static_cast<uint32_t>(node.runs.size());
            node.startLba = *start;
          }
        }
      }
      node.flags.Clear(NodeFlag::Resident);
    } else {
      node.startLba = FirstRunLba(node, part_);
    }
    node.parent = ResolveDirParent(c.node.parent, c.lsn);
    node.number = 0;
    node.SetKind(NodeKind::DeletedFile);
    node.flags.Clear(NodeFlag::AttrListPending | NodeFlag::AttrListNonResident | NodeFlag::Hidden);
    node.flags.Set(kNtfsJournalFlag);
    AddNode(part_, std::move(node), true);
  }
}

void AnalyzeJournal(DiskHandle& handle, PartInfo& part, const FsParseOptions& options) {
  NodeTable& table = TableOf(part);
  const FileNode* log_node = table.LookupNode(2);
  if (!log_node || !log_node->name || *log_node->name != u"$LogFile" ||
      log_node->size < kMinLogBytes || log_node->size > kMaxLogBytes)
    return;
  FileNode* bitmap_node = table.LookupNode(6);
  if (!bitmap_node || !bitmap_node->name || *bitmap_node->name != u"$Bitmap") return;

  JournalVolume volume;
  volume.startLba = part.StartLba;
  volume.spc = NtfsSectorsPerCluster(part);
  volume.part = &part;
  if (volume.spc == 0) return;
  RunList bitmap_runs;
  if (!GetNtfsNodeRuns(part, *bitmap_node, bitmap_runs)) return;
  for (const Run& run : bitmap_runs)
    if (!IsSparseRun(run) && run.StartLba >= part.StartLba)
      volume.bitmapExtents.emplace_back(run.StartLba - part.StartLba, run.Sectors);

  const uint64_t log_size = log_node->size;
  TrackedBuffer log(log_size + kLogPageSize, kTrackSite);
  uint64_t copied = 0;
  if (!ReadNodeData(handle, *log_node, part, options.Stop, log_size, log.data(), &copied)) return;
  std::span<uint8_t> pages(log.data(), log_size);
  ApplyLogPageFixups(pages);
  std::vector<LogEvent> events;
  {
    std::vector<LogRecordCopy> records = CollectLogRecords(pages);
    OrderLogRecords(records, volume.ClusterBytes());
    auto progress = [&](size_t i, size_t n) {
      if (!options.ShowStatus) return;
      const std::u16string line =
          GetText(u"DepthAnalysis") + u"  " + Utf8ToUtf16(std::to_string(i * 100 / n)) + u"%";
      PostStatus(line, GetText(u"WaitScanData"));
    };
    events = MakeLogEvents(records, volume, progress);
  }
  log.reset();
  AttributeClusterEvents(events);
  if (events.empty() || options.StopRequested()) return;

  const std::vector<UsnDeleteRecord> deletes = ReadUsnDeletes(handle, part, options.Stop);
  InterleaveDeletes(events, deletes);
  LogCandidateSet set(part, volume, BuildLogCandidates(std::move(events)));
  set.FillDeletedFromLog();
  set.ReparentFromLog();
  set.AddLogCandidates();
}

}  // namespace salvor
