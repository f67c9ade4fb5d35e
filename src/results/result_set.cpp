/*
 * Keeps the results window's data as numbered slots of node tables. Slots 0–2 hold the
 * classification view trees, slot 3 holds carved files, and slots 4 and up hold scanned
 * partitions. Partition tables are pruned and compacted outside the results lock, on private
 * copies, and only the append takes the lock exclusively. Readers resolve a NodeRef through a view
 * or a slot under the shared lock, and check toggles also run under the shared lock, one at a time
 * via check_lock_. Change events go to the registered windows through TellListeners only after the
 * results lock is released.
 */
#include "results/result_set.h"

#include <algorithm>
#include <utility>

#include "base/host.h"
#include "base/strings.h"
#include "base/texts.h"
#include "carving/catalogue.h"

namespace salvor {

namespace {

constexpr uint32_t kRoot = NodeTable::kRoot;

// Marks the numbers one walk has visited, so a damaged child list that names a node twice
// or loops back is walked once. A walk never leaves its slot or view, so the number alone
// identifies a node; numbers no table can hold count as visited.
class Visited {
 public:
  // True only the first time a number is seen; numbers at or above kNumberLimit return false, so a
  // walk never follows them.
  bool Insert(const NodeRef& ref) {
    const uint32_t n = ref.number;
    if (n >= NodeTable::kNumberLimit) return false;
    // Grows to at least n+1 and at least double the old size, so growth stays amortised: from size
    // 0, n=5 gives 6 entries, and then n=100 gives 101 (2×6=12 is smaller).
    if (n >= seen_.size()) seen_.resize(std::max<size_t>(n + 1, seen_.size() * 2));
    if (seen_[n]) return false;
    seen_[n] = true;
    return true;
  }

 private:
  std::vector<bool> seen_;
};

CheckState ToggledState(CheckState state) {
  // Partial also becomes Checked, since only Checked maps to Unchecked.
  return state == CheckState::Checked ? CheckState::Unchecked : CheckState::Checked;
}

// Each record gets its own new table with the root and lost nodes already made, because
// LabelSlotLocked labels a slot through its root and does nothing when the root is missing.
std::shared_ptr<PartInfo> MakeSlotRecord(FsType fsType) {
  auto part = std::make_shared<PartInfo>();
  part->fs_type = fsType;
  part->nodes = std::make_shared<NodeTable>();
  part->nodes->CreateRootAndLost();
  return part;
}

// A linked directory at a fixed number; nothing when the number is taken.
void AddFolder(NodeTable& table, uint32_t number, uint32_t parent, std::u16string name) {
  if (table.LookupNode(number, true)) return;
  FileNode dir;
  dir.number = number;
  dir.parent = parent;
  dir.name = std::move(name);
  dir.SetKind(NodeKind::Dir);
  table.AddNode(std::move(dir), true, FsType::Carved);
}

// Slot 0: a folder per real category and per type row, numbered by id and code.
void AddTypeFolders(NodeTable& table) {
  // Categories go in first, so every type folder's parent folder exists when the type row is
  // added.
  for (const FileCategory& category : CategoryList(false))
    AddFolder(table, category.id, kRoot, category.name);
  for (const FileTypeEntry& row : TypeList(false)) {
    // Rows whose code is at or below the root number, or at or above kTypeNameCount, get no
    // folder.
    if (row.IsPlaceholder() || row.type_code <= kRoot || row.type_code >= kTypeNameCount) continue;
    AddFolder(table, row.type_code, row.category, row.extension);
  }
}

// Slots 1 and 2 with classification on: years 1980-2039, their months and 31 days each.
void AddDateFolders(NodeTable& table) {
  const std::u16string year_text = GetText(u"Year");
  const std::u16string month_text = GetText(u"Month");
  const std::u16string day_text = GetText(u"Day");
  // Years keep their own number (1980..2039), months are 2040+y*12+m (2040..2759) and days are
  // 2760+y*372+m*31+d, so the three ranges never overlap; every month gets 31 days. Example: the
  // 5th of March 1999 is y=19, m=2, d=4, giving month 2270 and day 2760+7068+62+4 = 9894.
  for (uint32_t y = 0; y < 60; ++y) {
    const uint32_t year = 1980 + y;
    AddFolder(table, year, kRoot, Format16("%u ", year) + year_text);
    for (uint32_t m = 0; m < 12; ++m) {
      const uint32_t month = 2040 + y * 12 + m;
      AddFolder(table, month, year, Format16("%02u ", m + 1) + month_text);
      for (uint32_t d = 0; d < 31; ++d) {
        AddFolder(table, 2760 + y * 372 + m * 31 + d, month, Format16("%02u ", d + 1) + day_text);
      }
    }
  }
}

// The type or group folder of a carved file and its category folder, made on first use.
void EnsureCarvedFolder(NodeTable& table, uint32_t folder) {
  // Only numbers strictly between the root and kCarvedFirstNumber name folders; any other parent,
  // such as the root or an earlier carved node, is left as it is.
  if (folder <= kRoot || folder >= ResultSet::kCarvedFirstNumber) return;
  if (table.LookupNode(folder, true)) return;
  for (const FileTypeEntry& row : TypeList(false)) {
    if (row.IsPlaceholder() || row.type_code != folder) continue;
    // The category folder is made before its type folder, so the type folder's parent exists.
    if (!table.LookupNode(row.category, true)) {
      for (const FileCategory& category : CategoryList(false)) {
        if (category.id == row.category) AddFolder(table, category.id, kRoot, category.name);
      }
    }
    AddFolder(table, folder, row.category, row.extension);
    // Only the first matching row is used; when no row matches the code, no folder is made.
    return;
  }
}

// A copy of every node, with the same numbers and links; the source is only read.
std::shared_ptr<NodeTable> DuplicateTable(NodeTable& source) {
  auto copy = std::make_shared<NodeTable>();
  source.ForEachNode(
      [&](FileNode& node) {
        FileNode twin = node;
        copy->AddNode(std::move(twin), false, FsType::Carved);
      },
      true);
  // Totals and the listing mode belong to the table rather than its nodes, so they are copied
  // separately.
  copy->file_total = source.file_total;
  copy->listing_mode = source.listing_mode;
  return copy;
}

}  // namespace

// The parent folder is made before the node is added, so the node always has a parent to link to.
// The number is the table's next free number but never below kCarvedFirstNumber, so a new table
// whose next number is 7 gives 233. The result is whatever AddNode returns.
uint32_t AddCarvedNode(NodeTable& table, FileNode node) {
  EnsureCarvedFolder(table, node.parent);
  // Numbers below 233 belong to the category and type folders.
  node.number = std::max(table.nextNumber(), ResultSet::kCarvedFirstNumber);
  return table.AddNode(std::move(node), true, FsType::Carved);
}

// ---- Labels -------------------------------------------------------------------------

std::u16string ViewLabel(uint32_t view, uint32_t fileTotal) {
  static constexpr const char16_t* kKeys[] = {u"SortByFileType", u"SortByCreateTime",
                                              u"SortByFixTime"};
  std::u16string label = Format16("%02u  ", view);
  // Only views 0–2 have a title key; for example view 1 with 42 files gives "01  ", the
  // create-time title, then "     (42" and the Files text.
  if (view < 3) label += GetText(kKeys[view]);
  label += Format16("     (%u", fileTotal);
  label += GetText(u"Files") + u")";
  return label;
}

std::u16string PartitionLabel(uint32_t slot, const PartInfo& part, uint32_t fileTotal,
                              const std::optional<std::u16string>& mountedAs) {
  // Slots from 3 up are shown as slot−3, so the carved slot reads "00" and the first partition
  // "01"; a slot below 3 also reads "00".
  std::u16string label = Format16("%02u ", slot >= 3 ? slot - 3 : 0);
  if (mountedAs && !mountedAs->empty())
    label += part.label + u" (" + *mountedAs + u") ";
  else
    label += part.label + u" ";
  // A record without a table counts as Whole and gets no deleted or live suffix.
  const uint32_t listing = part.nodes ? part.nodes->listing_mode : ListingMode::Whole;
  if (listing == ListingMode::DeletedOnly)
    label += GetText(u"DelFile");
  else if (listing == ListingMode::LiveOnly)
    label += GetText(u"NormalFile");
  // The file system name is added only when the part has no label of its own.
  if (part.label.empty()) {
    switch (part.fs_type) {
      case FsType::Exfat:
        label += u" EXFAT";
        break;
      case FsType::Fat16:
        label += u" FAT16";
        break;
      case FsType::Fat32:
        label += u" FAT32";
        break;
      case FsType::Ntfs:
        label += u" NTFS";
        break;
      case FsType::RebuiltFat32:
        label += u" Fat32";
        break;
      case FsType::RebuiltExfat:
        label += u" Exfat";
        break;
      default:
        break;
    }
  }
  label += Format16("  (%u ", fileTotal) + GetText(u"Files") + u")";
  return label;
}

std::u16string DirectoryLabel(const FileNode& dir) {
  return dir.name.value_or(u"") + Format16("     (%u ", dir.file_count) + GetText(u"Files") + u")";
}

// ---- Construction and reset ---------------------------------------------------------

ResultSet::ResultSet() {
  // No other thread can reach the object yet, so the reset runs without taking the lock.
  ResetLocked();
}
ResultSet::~ResultSet() = default;

// The caller holds lock_ exclusively, except in the constructor. The partition slots are dropped,
// and slots 0–3 are rebuilt as new empty records.
void ResultSet::ResetLocked() {
  display_mode_.store(kModePartitionTrees);
  if (views_) views_->Clear();
  // Dropping the records frees a table only once no reader holds it any longer.
  std::vector<std::shared_ptr<PartInfo>> fresh;
  fresh.reserve(kSlotLimit);
  for (uint32_t view = 0; view < 3; ++view) {
    auto part = MakeSlotRecord(FsType::ViewTable);
    // Slot 0 always gets the type folders; slots 1 and 2 get date folders only with classification
    // on.
    if (view == 0) AddTypeFolders(*part->nodes);
    if (view > 0 && classify_) AddDateFolders(*part->nodes);
    fresh.push_back(std::move(part));
  }
  // The views are initialised after the date folders exist, and before the labels below read their
  // totals.
  if (classify_ && views_) views_->Init();
  auto carved = MakeSlotRecord(FsType::Carved);
  carved->label = GetText(u"FindFile");
  fresh.push_back(std::move(carved));
  // All slots are swapped in one assignment, so no reader under the lock sees a partly rebuilt
  // list.
  slots_ = std::move(fresh);
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) LabelSlotLocked(slot);
}

void ResultSet::SetDevice(PartInfo device) {
  // A separate mutex from lock_, so reading the device never waits for an append or a reset.
  std::lock_guard<std::mutex> guard(device_lock_);
  device_ = std::move(device);
}

void ResultSet::SetStatus(std::shared_ptr<StatusMailbox> status) {
  std::lock_guard<std::mutex> guard(device_lock_);
  status_ = std::move(status);
}

PartInfo ResultSet::Device() const {
  std::lock_guard<std::mutex> guard(device_lock_);
  return device_;
}

void ResultSet::Reset(bool classify) {
  // Cleared before the lock is taken, so a scan that is still stopping sees the new set as not
  // stopped.
  stop_requested_.store(false);
  {
    std::unique_lock lock(lock_);
    classify_ = classify;
    ResetLocked();
  }
  // Sent after the lock is released; the carved slot index announces the fresh fixed slots.
  TellListeners(kNoSender,
                [](Host& host, ListenerId window) { host.SlotAdded(window, kCarvedSlot); });
}

void ResultSet::LabelSlotLocked(uint32_t slot) {
  if (slot >= slots_.size()) return;
  PartInfo& part = *slots_[slot];
  NodeTable& table = TableOf(part);
  FileNode* root = table.LookupNode(kRoot, true);
  if (!root) return;
  // View slots take their count from the views (0 without any); slots 3 and up take their count
  // from the table and can add the mount point.
  if (slot < kCarvedSlot) {
    root->name = ViewLabel(slot, views_ ? views_->FileTotal(slot) : 0);
    return;
  }
  std::optional<std::u16string> mounted;
  // Without a presence callback, or for a record that is not a volume, `mounted` stays empty and
  // the label shows the part's own label.
  if (presence_ && part.is_volume) mounted = presence_(part);
  root->name = PartitionLabel(slot, part, table.file_total, mounted);
}

void ResultSet::RefreshLabels() {
  std::unique_lock lock(lock_);
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) LabelSlotLocked(slot);
}

// ---- Appending ----------------------------------------------------------------------

std::optional<uint32_t> ResultSet::AppendLocked(std::shared_ptr<PartInfo> part,
                                                bool& firstResults) {
  // The caller holds lock_ exclusively. The new slot's index is the current slot count, so slots
  // stay dense.
  if (slots_.size() >= kSlotLimit) return std::nullopt;
  const uint32_t slot = static_cast<uint32_t>(slots_.size());
  slots_.push_back(std::move(part));
  LabelSlotLocked(slot);
  // Carved records are never sorted into the views.
  if (classify_ && views_ && slots_[slot]->fs_type != FsType::Carved) {
    std::shared_ptr<StatusMailbox> status;
    {
      // The mailbox is copied under device_lock_ so that a concurrent SetStatus cannot swap it
      // mid-call; device_lock_ is taken here inside lock_.
      std::lock_guard<std::mutex> guard(device_lock_);
      status = status_;
    }
    views_->ClassifySlot(slots_, slot, status.get());
    // Classifying changes the view totals, so the three view labels are recomputed.
    for (uint32_t view = 0; view < 3; ++view) LabelSlotLocked(view);
  }
  // First results are reported only for the first partition slot, and only while slot 3 has no
  // carved files; otherwise AddCarvedFile has already reported them.
  firstResults = slot == kFirstPartitionSlot && TableOf(*slots_[kCarvedSlot]).file_total == 0;
  return slot;
}

// A table that a slot shows may be read by the front end at any moment, so it is never
// pruned or compacted in place: the record gets its own copy first.
static void DetachIfShown(PartInfo& part, const std::vector<std::shared_ptr<PartInfo>>& shown) {
  if (!part.nodes) return;
  for (const auto& slot : shown) {
    // Compares table pointers, so only a table actually shared with a slot is copied; the slot
    // keeps the original.
    if (slot && slot->nodes == part.nodes) {
      part.nodes = DuplicateTable(*part.nodes);
      return;
    }
  }
}

static bool PrepareForSlot(PartInfo& part, const TypeAccept& accept) {
  NodeTable& table = TableOf(part);
  const PruneResult pruned = table.PruneAndCount(kRoot, accept);
  // Nothing kept, or a tree with no files, means the caller adds no slot.
  if (!pruned.kept || pruned.file_count == 0) return false;
  table.file_total = pruned.file_count;
  // file_total is set from the prune count before compaction.
  table.CompactTable(part.fs_type);
  return true;
}

std::optional<uint32_t> ResultSet::AddPartition(PartInfo partition, bool notify,
                                                const TypeAccept& accept) {
  auto part = std::make_shared<PartInfo>(std::move(partition));
  {
    std::shared_lock lock(lock_);
    // Checked early to skip pruning when the set is full; AppendLocked checks again, because slots
    // may fill while the lock is released.
    if (slots_.size() >= kSlotLimit) return std::nullopt;
    // Done under the shared lock so slots_ cannot change while it is compared.
    DetachIfShown(*part, slots_);
  }
  // The table is no slot's yet, so it is pruned without holding up the readers.
  if (!PrepareForSlot(*part, accept)) return std::nullopt;
  bool first_results = false;
  std::optional<uint32_t> slot;
  {
    std::unique_lock lock(lock_);
    slot = AppendLocked(std::move(part), first_results);
  }
  if (!slot) return std::nullopt;
  // Events and FirstResults run only after the exclusive lock is released.
  if (notify)
    TellListeners(kNoSender, [&](Host& host, ListenerId window) { host.SlotAdded(window, *slot); });
  if (first_results) CurrentHost().FirstResults();
  return slot;
}

uint32_t ResultSet::AddCarvedFile(FileNode node) {
  uint32_t number = 0;
  bool was_empty = false;
  {
    std::unique_lock lock(lock_);
    NodeTable& table = TableOf(*slots_[kCarvedSlot]);
    // Measured before the insert, so the first carved file triggers FirstResults.
    was_empty = table.file_total == 0;
    number = AddCarvedNode(table, std::move(node));
    // Only a successful insert changes the count, so only then is the label recomputed.
    if (number != 0) LabelSlotLocked(kCarvedSlot);
  }
  if (number == 0) return 0;
  TellListeners(kNoSender, [](Host& host, ListenerId window) { host.CarvedFileAdded(window); });
  if (was_empty) CurrentHost().FirstResults();
  return number;
}

// The caller holds lock_ exclusively. The previous carved record is freed once no reader holds it
// any longer.
void ResultSet::ReplaceCarvedLocked(std::shared_ptr<PartInfo> part) {
  TableOf(*part);
  slots_[kCarvedSlot] = std::move(part);
  LabelSlotLocked(kCarvedSlot);
}

void ResultSet::Rebuild(std::vector<PartInfo> partitions, const TypeAccept& accept) {
  // Pruning happens before the lock is taken, on tables no reader can reach: the ones a
  // slot shows now are copied first.
  std::vector<std::shared_ptr<PartInfo>> prepared;
  {
    // A copy of the slot pointers taken under a shared lock that the lambda releases, so pruning
    // below runs unlocked.
    const std::vector<std::shared_ptr<PartInfo>> shown = [&] {
      std::shared_lock lock(lock_);
      return slots_;
    }();
    for (PartInfo& partition : partitions) {
      auto part = std::make_shared<PartInfo>(std::move(partition));
      DetachIfShown(*part, shown);
      // Carved records are kept unpruned; any other record left with no files is dropped.
      if (part->fs_type == FsType::Carved || PrepareForSlot(*part, accept))
        prepared.push_back(std::move(part));
    }
  }
  bool any_results = false;
  {
    std::unique_lock lock(lock_);
    // The reset and the appends share one exclusive hold, so readers see either the old set or the
    // rebuilt one, never a mix.
    ResetLocked();
    for (auto& part : prepared) {
      if (part->fs_type == FsType::Carved) {
        ReplaceCarvedLocked(std::move(part));
        continue;
      }
      bool first = false;
      // A failed append means the slot limit was reached, so the remaining records are skipped.
      if (!AppendLocked(std::move(part), first)) break;
    }
    // Results exist when any partition slot was added or the carved slot holds files.
    any_results =
        slots_.size() > kFirstPartitionSlot || TableOf(*slots_[kCarvedSlot]).file_total != 0;
  }
  TellListeners(kNoSender,
                [](Host& host, ListenerId window) { host.SlotAdded(window, kCarvedSlot); });
  NotifyRebuilt(kFirstPartitionSlot);
  if (any_results) CurrentHost().FirstResults();
}

// ---- Reading ------------------------------------------------------------------------

uint32_t ResultSet::SlotCount() const {
  std::shared_lock lock(lock_);
  return static_cast<uint32_t>(slots_.size());
}

std::shared_ptr<const PartInfo> ResultSet::Slot(uint32_t slot) const {
  std::shared_lock lock(lock_);
  if (slot >= slots_.size()) return nullptr;
  return slots_[slot];
}

std::vector<std::shared_ptr<const PartInfo>> ResultSet::Slots() const {
  std::shared_lock lock(lock_);
  // Converts each pointer to const; the records themselves are shared, not copied.
  return {slots_.begin(), slots_.end()};
}

std::shared_lock<std::shared_mutex> ResultSet::ReadLock() const {
  return std::shared_lock(lock_);
}

// The caller holds lock_. A view reference is first turned into the slot reference it stands for.
// The filter hides a node only in display mode -1 and only when `applyFilter` is set. The returned
// record keeps the table alive.
ResultSet::Resolved ResultSet::ResolveLocked(NodeRef ref, bool applyFilter) const {
  if (ref.IsView()) {
    if (!views_ || ref.ViewIndex() >= 3) return {};
    const std::optional<NodeRef> target = views_->Target(ref.ViewIndex(), ref.number);
    // A view entry stands for a real node, never for another view entry.
    if (!target || target->IsView()) return {};
    ref = *target;
  }
  if (ref.slot_ref >= slots_.size()) return {};
  const std::shared_ptr<PartInfo>& part = slots_[ref.slot_ref];
  if (!part || !part->nodes) return {};
  FileNode* node = part->nodes->LookupNode(ref.number);
  if (!node) return {};
  if (applyFilter && display_mode_.load() == kModeFilterResults && !node->GetFilterMatch())
    return {};
  return {part->nodes.get(), node, part};
}

std::shared_ptr<FileNode> ResultSet::GetNode(NodeRef ref) const {
  std::shared_lock lock(lock_);
  Resolved r = ResolveLocked(ref, true);
  if (!r.node) return nullptr;
  // Shares ownership of the table, so the node outlives a Reset that drops its slot.
  return std::shared_ptr<FileNode>(r.part->nodes, r.node);
}

std::vector<NodeRef> ResultSet::ChildRefsLocked(NodeRef ref) const {
  std::vector<NodeRef> out;
  if (ref.IsView()) {
    if (!views_ || ref.ViewIndex() >= 3) return out;
    for (uint32_t c : views_->ChildrenOf(ref.ViewIndex(), ref.number)) {
      // View children come straight from the views; self-references and the root are left out.
      if (c != ref.number && c != kRoot) out.push_back({ref.slot_ref, c});
    }
    return out;
  }
  Resolved r = ResolveLocked(ref, false);
  if (!r.node) return out;
  for (uint32_t c : r.node->children) {
    if (c == ref.number || c == kRoot) continue;
    // Children are checked only for existence here; the filter is not applied, so walks can reach
    // filtered-out nodes.
    if (r.table->LookupNode(c)) out.push_back({ref.slot_ref, c});
  }
  return out;
}

std::optional<NodeRef> ResultSet::ParentRefLocked(NodeRef ref) const {
  // The root has no parent. A node listed as its own parent, or whose parent number does not
  // resolve, also yields nullopt.
  if (ref.number == kRoot) return std::nullopt;
  if (ref.IsView()) {
    if (!views_ || ref.ViewIndex() >= 3) return std::nullopt;
    const std::optional<uint32_t> parent = views_->Parent(ref.ViewIndex(), ref.number);
    if (!parent || *parent == ref.number) return std::nullopt;
    return NodeRef{ref.slot_ref, *parent};
  }
  Resolved r = ResolveLocked(ref, false);
  if (!r.node || r.node->parent == ref.number) return std::nullopt;
  if (!r.table->LookupNode(r.node->parent)) return std::nullopt;
  return NodeRef{ref.slot_ref, r.node->parent};
}

// Each child is resolved with the filter on. `onlyWithFiles` tests the raw child list size,
// unfiltered. A view child only resolves when views_ is set, so the views_ dereference below is
// reached only with views present.
std::vector<uint32_t> ResultSet::ChildrenLocked(NodeRef ref, bool onlyWithFiles) const {
  std::vector<uint32_t> out;
  for (const NodeRef& child : ChildRefsLocked(ref)) {
    Resolved r = ResolveLocked(child, true);
    if (!r.node) continue;
    if (onlyWithFiles) {
      const size_t count = child.IsView()
                               ? views_->ChildrenOf(child.ViewIndex(), child.number).size()
                               : r.node->children.size();
      if (count == 0) continue;
    }
    out.push_back(child.number);
  }
  return out;
}

std::vector<uint32_t> ResultSet::Children(NodeRef ref, bool onlyWithFiles) const {
  std::shared_lock lock(lock_);
  // A reference the filter hides has no children to show.
  if (!ResolveLocked(ref, true).node) return {};
  return ChildrenLocked(ref, onlyWithFiles);
}

// The path runs from the node up to the root; for example, node 40 with parent 12, whose parent is
// the root, gives {40, 12, root}. It reads slot tables only, with no view references and no
// filter.
std::vector<uint32_t> ResultSet::PathTo(uint32_t slot, uint32_t number) const {
  std::shared_lock lock(lock_);
  std::vector<uint32_t> path;
  if (slot >= slots_.size() || !slots_[slot]->nodes) return path;
  const NodeTable& table = *slots_[slot]->nodes;
  // A chain longer than the table has numbers must be a loop.
  const uint32_t limit = table.nextNumber();
  for (uint32_t n = number; path.size() <= limit;) {
    const FileNode* node = table.LookupNode(n);
    if (!node) return {};
    path.push_back(n);
    if (n == kRoot) return path;
    if (node->parent == n) return {};
    n = node->parent;
  }
  return {};
}

// ---- Check states and counts --------------------------------------------------------

void ResultSet::CollectLocked(NodeRef ref, std::vector<NodeRef>& out) const {
  // Depth-first with an explicit stack, so deep trees do not recurse. `out` starts with `ref`
  // itself, and each number is added once.
  Visited visited;
  std::vector<NodeRef> stack{ref};
  while (!stack.empty()) {
    const NodeRef at = stack.back();
    stack.pop_back();
    if (!visited.Insert(at)) continue;
    out.push_back(at);
    for (const NodeRef& child : ChildRefsLocked(at)) stack.push_back(child);
  }
}

// lock_ is shared while check_lock_ serialises toggles, so readers keep going while a toggle
// writes check states.
bool ResultSet::ToggleCheck(NodeRef ref, ListenerId sender) {
  {
    std::shared_lock lock(lock_);
    std::lock_guard toggle(check_lock_);
    Resolved r = ResolveLocked(ref, true);
    if (!r.node) return false;
    // The new state comes from the clicked node alone and is copied unchanged to every node below
    // it.
    const CheckState state = ToggledState(r.node->GetCheckState());
    std::vector<NodeRef> below;
    CollectLocked(ref, below);
    for (const NodeRef& at : below) {
      // Resolved without the filter, so nodes hidden by the filter change state too.
      if (FileNode* node = ResolveLocked(at, false).node) node->SetCheckState(state);
    }
    // The upward walk records each ancestor, so a damaged parent chain that loops stops after one
    // pass.
    Visited visited;
    visited.Insert(ref);
    for (std::optional<NodeRef> up = ParentRefLocked(ref); up && visited.Insert(*up);
         up = ParentRefLocked(*up)) {
      FileNode* dir = ResolveLocked(*up, false).node;
      if (!dir) break;
      bool any_checked = false, any_unchecked = false, any_partial = false;
      for (const NodeRef& child : ChildRefsLocked(*up)) {
        const FileNode* node = ResolveLocked(child, false).node;
        if (!node) continue;
        switch (node->GetCheckState()) {
          case CheckState::Checked:
            any_checked = true;
            break;
          case CheckState::Unchecked:
            any_unchecked = true;
            break;
          case CheckState::Partial:
            any_partial = true;
            break;
        }
      }
      // Children that are Checked and Unchecked give Partial; only Checked children give Checked;
      // a directory with no resolvable children becomes Unchecked.
      CheckState derived = CheckState::Partial;
      if (!any_partial && !any_checked)
        derived = CheckState::Unchecked;
      else if (!any_partial && !any_unchecked)
        derived = CheckState::Checked;
      dir->SetCheckState(derived);
    }
  }
  // Told after both locks are released, to every window except the sender.
  TellListeners(sender, [ref](Host& host, ListenerId window) {
    host.CheckChanged(window, ref.slot_ref, ref.number);
  });
  return true;
}

void ResultSet::SelectAll() {
  std::shared_lock lock(lock_);
  std::lock_guard toggle(check_lock_);
  // Starts at the carved slot, so the view slots keep their states.
  for (uint32_t slot = kCarvedSlot; slot < slots_.size(); ++slot) {
    if (!slots_[slot]->nodes) continue;
    slots_[slot]->nodes->ForEachNode(
        [](FileNode& node) { node.SetCheckState(CheckState::Checked); });
  }
}

// Files count themselves; Partial counts as checked. Directories add their filtered children, so
// files the filter hides in mode -1 are not counted.
FileCount ResultSet::CountLocked(NodeRef ref, bool onlyChecked) const {
  FileCount count;
  Visited visited;
  std::vector<NodeRef> stack{ref};
  while (!stack.empty()) {
    const NodeRef at = stack.back();
    stack.pop_back();
    if (!visited.Insert(at)) continue;
    const FileNode* node = ResolveLocked(at, true).node;
    if (!node) continue;
    if (node->IsFile()) {
      if (!onlyChecked || node->GetCheckState() != CheckState::Unchecked) {
        count.files += 1;
        count.bytes += node->size;
      }
      continue;
    }
    for (uint32_t child : ChildrenLocked(at, false)) stack.push_back({at.slot_ref, child});
  }
  return count;
}

FileCount ResultSet::CountChecked(NodeRef ref) const {
  std::shared_lock lock(lock_);
  return CountLocked(ref, true);
}

FileCount ResultSet::CountFiles(NodeRef ref) const {
  std::shared_lock lock(lock_);
  return CountLocked(ref, false);
}

FileCount ResultSet::CountAllChecked() const {
  std::shared_lock lock(lock_);
  FileCount total;
  for (uint32_t slot = kCarvedSlot; slot < slots_.size(); ++slot) {
    const FileCount c = CountLocked(NodeRef::Slot(slot, kRoot), true);
    // Each slot is counted separately, and the totals are summed.
    total.files += c.files;
    total.bytes += c.bytes;
  }
  return total;
}

std::vector<uint32_t> ResultSet::CheckedRoots() const {
  std::shared_lock lock(lock_);
  std::vector<uint32_t> roots;
  for (uint32_t slot = kCarvedSlot; slot < slots_.size(); ++slot) {
    const FileNode* root = ResolveLocked(NodeRef::Slot(slot, kRoot), true).node;
    // The root passes the filter check before its state is read.
    if (root && root->GetCheckState() != CheckState::Unchecked) roots.push_back(slot);
  }
  return roots;
}

// ---- Display mode, renaming, listeners ----------------------------------------------

int32_t ResultSet::GetDisplayMode() const {
  // Atomic, so it is read without the results lock.
  return display_mode_.load();
}

bool ResultSet::SetDisplayMode(int32_t mode, ListenerId sender) {
  if (mode < kModePartitionTrees || mode > kModeByModified) return false;
  display_mode_.store(mode);
  TellListeners(sender,
                [mode](Host& host, ListenerId window) { host.DisplayModeChanged(window, mode); });
  return true;
}

// The exclusive lock keeps readers from reading the name while it is replaced.
bool ResultSet::RenameNode(NodeRef ref, std::u16string newName, ListenerId sender) {
  if (newName.empty()) return false;
  {
    std::unique_lock lock(lock_);
    FileNode* node = ResolveLocked(ref, true).node;
    if (!node) return false;
    node->name = std::move(newName);
  }
  TellListeners(sender, [ref](Host& host, ListenerId window) {
    host.NodeRenamed(window, ref.slot_ref, ref.number);
  });
  return true;
}

void ResultSet::Register(ListenerId window) {
  // kNoSender means no window, so it is never registered; a window already registered is not added
  // twice.
  if (window == kNoSender) return;
  std::lock_guard lock(listener_lock_);
  if (std::find(listeners_.begin(), listeners_.end(), window) == listeners_.end())
    listeners_.push_back(window);
}

void ResultSet::Unregister(ListenerId window) {
  std::lock_guard lock(listener_lock_);
  std::erase(listeners_, window);
}

void ResultSet::TellListeners(ListenerId sender,
                              const std::function<void(Host&, ListenerId)>& tell) const {
  std::vector<ListenerId> targets;
  {
    std::lock_guard lock(listener_lock_);
    // Copied under the mutex and called without it, so a listener can Register or Unregister from
    // inside its callback without blocking on listener_lock_.
    targets = listeners_;
  }
  Host& host = CurrentHost();
  for (ListenerId window : targets) {
    if (window != sender) tell(host, window);
  }
}

void ResultSet::NotifyDirectoryOpened(NodeRef dir, ListenerId sender) const {
  TellListeners(sender, [dir](Host& host, ListenerId window) {
    host.DirectoryOpened(window, dir.slot_ref, dir.number);
  });
}

void ResultSet::NotifyThumbnailReady(NodeRef node, ListenerId sender) const {
  TellListeners(sender, [node](Host& host, ListenerId window) {
    host.ThumbnailReady(window, node.slot_ref, node.number);
  });
}

void ResultSet::NotifyRebuilt(uint32_t slot, ListenerId sender) const {
  TellListeners(sender,
                [slot](Host& host, ListenerId window) { host.ResultsRebuilt(window, slot); });
}

void ResultSet::NotifyFilterReady(uint32_t lastSlot, ListenerId sender) const {
  TellListeners(sender,
                [lastSlot](Host& host, ListenerId window) { host.FilterReady(window, lastSlot); });
}

bool ResultSet::ClassificationOn() const {
  std::shared_lock lock(lock_);
  return classify_;
}

void ResultSet::SetViews(std::shared_ptr<ResultViews> views) {
  std::unique_lock lock(lock_);
  views_ = std::move(views);
  // Init runs only with classification on; labels are not recomputed until the next reset, append
  // or RefreshLabels.
  if (views_ && classify_) views_->Init();
}

void ResultSet::SetVolumePresence(VolumePresence presence) {
  std::unique_lock lock(lock_);
  presence_ = std::move(presence);
}

void ResultSet::SetScanBusy(std::function<bool()> busy) {
  std::lock_guard<std::mutex> guard(busy_lock_);
  scan_busy_ = std::move(busy);
}

bool ResultSet::ScanBusy() const {
  std::function<bool()> busy;
  {
    std::lock_guard<std::mutex> guard(busy_lock_);
    busy = scan_busy_;
  }
  // The callback is copied under busy_lock_ and called outside it; with none installed, the scan
  // counts as not busy.
  return busy && busy();
}

}  // namespace salvor
