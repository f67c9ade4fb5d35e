/*
 * Builds three virtual trees over recovered files and answers queries on them: view 0 groups files
 * by type folder, and views 1 and 2 group them by the day of their creation and modification
 * times. Each ViewTable keeps ViewNode entries in blocks addressed by number. Folders take fixed
 * numbers below a first-file number, and files take increasing numbers from it. InitView must run
 * first to place the root and set that first number. ClassifyPartition then walks a slot's node
 * table and creates folders on demand, and ViewTotals recounts files and bytes into the folder
 * nodes of slots 0-2.
 */
#include "results/views.h"

#include <algorithm>

#include "carving/catalogue.h"
#include "device/status_mailbox.h"
#include "results/node_table.h"

namespace salvor {

namespace {

constexpr uint32_t kRoot = NodeTable::kRoot;
// Date folder numbers: years are numbered by the year itself (1980-2039), months from 2040 at 12
// per year (up to 2759), and days from 2760 at 372 per year and 31 per month.
constexpr uint32_t kFirstYear = 1980;
constexpr uint32_t kYears = 60;  // 1980-2039
constexpr uint32_t kFirstMonthFolder = 2040;
constexpr uint32_t kFirstDayFolder = 2760;
constexpr uint32_t kProgressEvery = 1879;

// Posted through the status mailbox while classifying; sorted is the node number reached and total
// is the table's next number.
struct SortingProgress {
  uint32_t kind = kStatusSorting;
  uint32_t reserved = 0;
  uint32_t sorted = 0;
  uint32_t total = 0;
};

// Folder numbers rise with the calendar, so an ascending sort puts years, months and days in date
// order.
void SortChildren(ViewTable& view, uint32_t number) {
  if (ViewNode* node = view.Lookup(number)) std::sort(node->children.begin(), node->children.end());
}

}  // namespace

// Maps a number to its block and index; a block is allocated only when asked to, and a failed
// nothrow allocation or a block index past the 64 blocks gives null.
ViewNode* ViewTable::SlotFor(uint32_t number, bool allocate) {
  const auto where = NodeSlotOf(number);
  if (!where || where->block >= blocks_.size()) return nullptr;
  auto& block = blocks_[where->block];
  if (!block) {
    if (!allocate) return nullptr;
    block.reset(new (std::nothrow) ViewNode[NodeBlockSize(where->block)]);
    if (!block) return nullptr;
  }
  return &block[where->index];
}

// An unused entry in an allocated block has number 0, so comparing the stored number rejects free
// entries as well as unallocated ones.
ViewNode* ViewTable::Lookup(uint32_t number) {
  if (number == 0 || number >= next_number_) return nullptr;
  ViewNode* node = SlotFor(number, false);
  return node && node->number == number ? node : nullptr;
}

const ViewNode* ViewTable::Lookup(uint32_t number) const {
  // Reuses the non-const path, which calls SlotFor without allocating, so nothing is changed.
  return const_cast<ViewTable*>(this)->Lookup(number);
}

// With next_number_ at 0, AddViewNode refuses automatic numbers until InitView runs again.
void ClearView(ViewTable& view) {
  for (auto& block : view.blocks_) block.reset();
  view.next_number_ = 0;
  view.file_total = 0;
}

void InitView(ViewTable& view, uint32_t index) {
  ClearView(view);
  view.label = u"Virtual";
  if (index > 0) {
    // Folder numbers of the date views are fixed, so their blocks are made up front.
    for (uint32_t n = 0; n < ViewTable::kDateFirstFile; n += 2000) view.SlotFor(n, true);
  }
  // AddViewNode raises next_number_ only to kRoot+1 here; the next line then sets where automatic
  // file numbers start.
  AddViewNode(view, ViewNode{kRoot, kRoot, {}, index, kRoot});
  view.next_number_ = index == 0 ? ViewTable::kTypeFirstFile : ViewTable::kDateFirstFile;
}

// Callers check with Lookup first, because storing an existing number again overwrites it and
// appends it to its parent's children a second time.
uint32_t AddViewNode(ViewTable& view, ViewNode node) {
  if (node.number == 0) node.number = view.next_number_;
  if (node.number == 0 || node.number >= NodeTable::kNumberLimit) return 0;
  ViewNode* slot = view.SlotFor(node.number, true);
  if (!slot) return 0;
  // Copied before the move, which leaves node's children empty.
  const uint32_t number = node.number;
  const uint32_t parent = node.parent;
  *slot = std::move(node);
  view.next_number_ = std::max(view.next_number_, number + 1);
  // The root is its own parent and is never listed as its own child; a missing parent leaves the
  // entry stored but unlinked.
  if (parent != number) {
    if (ViewNode* p = view.Lookup(parent)) p->children.push_back(number);
  }
  return number;
}

// Reads a year offset from bit 26, a month from bits 22-25 and a day from bits 17-21. For example,
// year 0, month 1, day 1 gives 1+0+31+2728 = 2760, the first day folder; year 59, month 12, day 31
// gives 25079, one below kDateFirstFile.
std::optional<uint32_t> DayFolderOf(uint32_t packed) {
  if (packed == 0) return std::nullopt;
  const uint32_t y = packed >> 26;
  const uint32_t m = (packed >> 22) & 0xF;
  const uint32_t d = (packed >> 17) & 0x1F;
  // Only dates the folders can hold: a later year would give a number among the files.
  if (y >= kYears || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  return d + y * 372 + m * 31 + 2728;
}

// Codes outside 36-176 have no folder; three pairs of codes share one folder each, and any other
// code is its own folder number.
std::optional<uint32_t> TypeFolderOf(uint8_t code) {
  if (code < 36 || code > 176) return std::nullopt;
  switch (code) {
    case 36:
    case 37:
      return 172;
    case 38:
    case 87:
      return 173;
    case 89:
    case 90:
      return 174;
    default:
      return code;
  }
}

void EnsureTypeFolder(ViewTable& view, uint32_t code) {
  // The type's catalogue row supplies its category; the category folder goes under the root when
  // missing, then the type folder under it, each targeting its own number.
  if (code > 233 || view.Lookup(code)) return;
  for (const FileTypeEntry& row : TypeList(false)) {
    if (row.IsPlaceholder() || row.type_code != code) continue;
    if (!view.Lookup(row.category)) AddViewNode(view, {row.category, kRoot, {}, 0, row.category});
    AddViewNode(view, {code, row.category, {}, 0, code});
    return;
  }
}

void EnsureDateFolder(ViewTable& view, uint32_t day) {
  // Day folders only: a number among the files would make a file a parent.
  if (day < kFirstDayFolder || day >= ViewTable::kDateFirstFile || view.Lookup(day)) return;
  const ViewNode* root = view.Lookup(kRoot);
  if (!root) return;
  // Date folders take the view's index as their slot, like the root; CountView relies on this to
  // tell folders from files.
  const uint32_t index = root->slot;
  // Inverts DayFolderOf: day 3131 gives offset 371, year 0 (371/372) and month 11 (371/31 % 12),
  // so its month folder is 2051 and its year folder 1980.
  const uint32_t y = (day - kFirstDayFolder) / 372;
  const uint32_t m = ((day - kFirstDayFolder) / 31) % 12;
  const uint32_t year = kFirstYear + y;
  const uint32_t month = kFirstMonthFolder + y * 12 + m;
  // A year is created only together with its first month, and each insert re-sorts the parent so
  // children stay in order.
  if (!view.Lookup(month)) {
    if (!view.Lookup(year)) {
      AddViewNode(view, {year, kRoot, {}, index, year});
      SortChildren(view, kRoot);
    }
    AddViewNode(view, {month, year, {}, index, month});
    SortChildren(view, year);
  }
  AddViewNode(view, {day, month, {}, index, day});
  SortChildren(view, month);
}

void ClassifyPartition(std::array<ViewTable, 3>& views,
                       std::span<const std::shared_ptr<PartInfo>> slots, uint32_t slot,
                       const StopFlag& stop, StatusMailbox* status) {
  if (slot >= slots.size() || !slots[slot] || !slots[slot]->nodes) return;
  const NodeTable& table = *slots[slot]->nodes;
  const uint32_t end = table.nextNumber();
  // Numbers below 4 are skipped; the stop flag is checked before every node so a long table can be
  // abandoned midway.
  for (uint32_t n = 4; n < end; ++n) {
    if (stop && stop()) return;
    if (status && n % kProgressEvery == 0) {
      SortingProgress record;
      record.sorted = n;
      record.total = end;
      status->Post(record);
    }
    const FileNode* node = table.LookupNode(n);
    if (!node || !node->IsFile()) continue;
    if (const auto folder = TypeFolderOf(node->type_code)) {
      EnsureTypeFolder(views[0], *folder);
      // A folder can still be missing when the catalogue has no row for the code, so the file is
      // added only under an existing folder.
      if (views[0].Lookup(*folder)) AddViewNode(views[0], {0, *folder, {}, slot, n});
    }
    // View 1 files by creation time and view 2 by modification time; a file with no usable time is
    // simply absent from that view.
    const uint32_t times[2] = {node->created, node->modified};
    for (uint32_t v = 1; v <= 2; ++v) {
      const auto day = DayFolderOf(times[v - 1]);
      if (!day) continue;
      EnsureDateFolder(views[v], *day);
      if (views[v].Lookup(*day)) AddViewNode(views[v], {0, *day, {}, slot, n});
    }
  }
}

namespace {

struct Total {
  uint32_t files = 0;
  uint64_t bytes = 0;
};

// Post-order over the view without recursion; writes only into folder nodes of the view's
// own slot, so a real file is never given a folder's total.
Total CountView(const ViewTable& view, std::span<const std::shared_ptr<PartInfo>> slots,
                uint32_t index) {
  struct Frame {
    uint32_t number;
    size_t next = 0;
    Total total;
  };
  // seen guards against entering an entry twice, so a duplicated child number or a cycle cannot
  // loop or count twice.
  std::vector<Frame> stack{Frame{kRoot, 0, {}}};
  std::vector<bool> seen(view.nextNumber(), false);
  seen[kRoot] = true;
  Total result;
  NodeTable* folders = index < slots.size() && slots[index] ? slots[index]->nodes.get() : nullptr;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const ViewNode* node = view.Lookup(frame.number);
    // frame is a reference into the stack, so every push is followed at once by continue before it
    // could be used after reallocation.
    if (node && frame.next < node->children.size()) {
      const uint32_t c = node->children[frame.next++];
      const ViewNode* child = view.Lookup(c);
      if (!child || c >= seen.size() || seen[c]) continue;
      seen[c] = true;
      // A leaf whose slot differs from the view index stands for a real file; a folder without
      // children is pushed and totals zero.
      if (child->children.empty() && child->slot != index) {
        // A file: the real node it stands for.
        const FileNode* file = nullptr;
        if (child->slot < slots.size() && slots[child->slot] && slots[child->slot]->nodes)
          file = slots[child->slot]->nodes->LookupNode(child->target);
        if (file && file->IsFile()) {
          frame.total.files += 1;
          frame.total.bytes += file->size;
        }
        continue;
      }
      stack.push_back(Frame{c, 0, {}});
      continue;
    }
    // Copied before pop_back, which would invalidate frame.
    const Frame done = frame;
    stack.pop_back();
    // Only folders of this view write back: for example, a month whose two days hold 3 and 2 files
    // gets file_count 5 on its directory node.
    if (node && node->slot == index && folders) {
      if (FileNode* dir = folders->LookupNode(node->target, true); dir && dir->IsDir()) {
        dir->file_count = done.total.files;
        dir->size = done.total.bytes;
      }
    }
    // The root is the last frame popped, so its total is the whole view's.
    if (stack.empty()) {
      result = done.total;
    } else {
      stack.back().total.files += done.total.files;
      stack.back().total.bytes += done.total.bytes;
    }
  }
  return result;
}

}  // namespace

void ViewTotals(std::array<ViewTable, 3>& views, std::span<const std::shared_ptr<PartInfo>> slots,
                const StopFlag& stop) {
  for (uint32_t v = 0; v < 3; ++v) {
    if (stop && stop()) return;
    ViewTable& view = views[v];
    const ViewNode* root = view.Lookup(kRoot);
    // View v is counted only into slot v, which must hold a node table with a root node.
    if (view.nextNumber() <= kRoot || !root) continue;
    if (v >= slots.size() || !slots[v] || !slots[v]->nodes ||
        !slots[v]->nodes->LookupNode(kRoot, true))
      continue;
    // An empty view counts no file rather than its root as one.
    view.file_total = CountView(view, slots, v).files;
  }
}

void ClassificationViews::Clear() {
  for (ViewTable& view : views_) ClearView(view);
}

void ClassificationViews::Init() {
  for (uint32_t v = 0; v < 3; ++v) InitView(views_[v], v);
}

// Totals are recounted for all three views after each slot, so folders show the sums over every
// slot classified so far.
void ClassificationViews::ClassifySlot(std::span<const std::shared_ptr<PartInfo>> slots,
                                       uint32_t slot, StatusMailbox* status) {
  ClassifyPartition(views_, slots, slot, stop_, status);
  ViewTotals(views_, slots, stop_);
}

std::optional<NodeRef> ClassificationViews::Target(uint32_t view, uint32_t number) const {
  if (view >= 3) return std::nullopt;
  const ViewNode* node = views_[view].Lookup(number);
  if (!node) return std::nullopt;
  return NodeRef::Slot(node->slot, node->target);
}

std::optional<uint32_t> ClassificationViews::Parent(uint32_t view, uint32_t number) const {
  if (view >= 3) return std::nullopt;
  const ViewNode* node = views_[view].Lookup(number);
  if (!node) return std::nullopt;
  return node->parent;
}

// Returns a copy, so the caller's list does not change when entries are added later.
std::vector<uint32_t> ClassificationViews::ChildrenOf(uint32_t view, uint32_t number) const {
  if (view >= 3) return {};
  const ViewNode* node = views_[view].Lookup(number);
  return node ? node->children : std::vector<uint32_t>{};
}

uint32_t ClassificationViews::FileTotal(uint32_t view) const {
  return view < 3 ? views_[view].file_total : 0;
}

}  // namespace salvor
