/*
 * Keeps a partition's nodes in up to 64 blocks addressed by node number and allocated on first
 * use, with insertion, lookup, renumbering, counting, copying and freeing on that table.
 * NodeSlotOf, NodeBlockSize and NodeBlockBase must agree on the block layout, and every slot
 * access goes through SlotFor, which allocates a block only when asked to. next_number_ bounds
 * what counts as live, so AddNode and MoveNode raise it. The functions taking a PartInfo forward
 * to the record's shared table, creating it where an operation adds nodes and doing nothing where
 * there is none.
 */
#include "results/node_table.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "base/strings.h"
#include "base/texts.h"
#include "base/tracked_memory.h"
#include "carving/catalogue.h"
#include "results/node_walk.h"

namespace salvor {

namespace {

// Call-site number of node blocks in the memory reports.
constexpr uint16_t kNodeBlockSite = 7101;

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): installed once at start-up
std::atomic<RecycleBinRepair> g_recycle_bin_repair{nullptr};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

void InstallRecycleBinRepair(RecycleBinRepair repair) {
  g_recycle_bin_repair.store(repair);
}

RecycleBinRepair InstalledRecycleBinRepair() {
  return g_recycle_bin_repair.load();
}

// Example: 123,456 falls in the last range, block 3 + 73,456 / 100,000 = 3, index 73,456; 9,999
// maps to block 1, index 7,999.
std::optional<NodeSlot> NodeSlotOf(uint64_t number) {
  if (number > NodeTable::kNumberLimit) return std::nullopt;
  NodeSlot slot;
  if (number < 2'000) {
    slot = {0, static_cast<uint32_t>(number)};
  } else if (number < 10'000) {
    slot = {1, static_cast<uint32_t>(number - 2'000)};
  } else if (number < 50'000) {
    slot = {2, static_cast<uint32_t>(number - 10'000)};
  } else {
    slot = {static_cast<uint32_t>(3 + (number - 50'000) / 100'000),
            static_cast<uint32_t>((number - 50'000) % 100'000)};
  }
  if (slot.block >= NodeTable::kBlockCount) return std::nullopt;
  return slot;
}

// Must stay in step with the ranges in NodeSlotOf and NodeBlockBase: blocks 3 to 63 each hold
// 100,000 numbers starting at 50,000 + (block - 3) * 100,000.
uint32_t NodeBlockSize(uint32_t block) {
  switch (block) {
    case 0:
      return 2'000;
    case 1:
      return 8'000;
    case 2:
      return 40'000;
    default:
      return block < NodeTable::kBlockCount ? 100'000 : 0;
  }
}

uint32_t NodeBlockBase(uint32_t block) {
  switch (block) {
    case 0:
      return 0;
    case 1:
      return 2'000;
    case 2:
      return 10'000;
    default:
      return 50'000 + (block - 3) * 100'000;
  }
}

static_assert(alignof(FileNode) <= kTrackedHeaderSize, "tracked blocks are 8-byte aligned");

// Frees any previous allocation first, then constructs each FileNode in place in the raw tracked
// memory; count_ records how many destructors reset must run.
void NodeTable::Block::Allocate(uint32_t count) {
  reset();
  // TrackedAlloc never returns null: a shortage is settled with the user there.
  void* memory = TrackedAlloc(uint64_t{count} * sizeof(FileNode), kNodeBlockSite);
  nodes_ = static_cast<FileNode*>(memory);
  for (uint32_t i = 0; i < count; ++i) new (&nodes_[i]) FileNode();
  count_ = count;
}

void NodeTable::Block::reset() {
  if (!nodes_) return;
  for (uint32_t i = 0; i < count_; ++i) nodes_[i].~FileNode();
  TrackedFree(nodes_);
  nodes_ = nullptr;
  count_ = 0;
}

NodeTable::Block& NodeTable::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    reset();
    nodes_ = std::exchange(other.nodes_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

NodeTable::NodeTable() = default;
NodeTable::~NodeTable() = default;
NodeTable::NodeTable(NodeTable&& other) noexcept {
  *this = std::move(other);
}

// Each block moves its allocation over and frees what this table held; the source keeps empty
// blocks and a zero next number, so it reads as an empty table.
NodeTable& NodeTable::operator=(NodeTable&& other) noexcept {
  if (this == &other) return *this;
  for (uint32_t b = 0; b < kBlockCount; ++b) blocks_[b] = std::move(other.blocks_[b]);
  next_number_ = std::exchange(other.next_number_, 0);
  file_total = std::exchange(other.file_total, 0);
  listing_mode = std::exchange(other.listing_mode, ListingMode::Whole);
  return *this;
}

// Returns null for a number outside the layout, or for an unallocated block when allocate is
// false; with allocate, the whole block holding that number is made on first use.
FileNode* NodeTable::SlotFor(uint32_t number, bool allocate) {
  auto slot = NodeSlotOf(number);
  if (!slot) return nullptr;
  auto& block = blocks_[slot->block];
  if (!block) {
    if (!allocate) return nullptr;
    block.Allocate(NodeBlockSize(slot->block));
    if (!block) return nullptr;
  }
  return &block[slot->index];
}

FileNode* NodeTable::RawNode(uint32_t number) {
  return SlotFor(number, false);
}

const FileNode* NodeTable::RawNode(uint32_t number) const {
  return const_cast<NodeTable*>(this)->SlotFor(number, false);
}

const FileNode* NodeTable::LookupNode(uint32_t number, bool includeHidden) const {
  // Number 0 and anything at or above next_number_ are refused before any block is touched; the
  // slot must also carry its own number and a name.
  if (number == 0 || number >= next_number_) return nullptr;
  const FileNode* node = RawNode(number);
  if (!node || node->number != number || !node->name) return nullptr;
  if (!includeHidden && node->IsHidden()) return nullptr;
  return node;
}

FileNode* NodeTable::LookupNode(uint32_t number, bool includeHidden) {
  return const_cast<FileNode*>(std::as_const(*this).LookupNode(number, includeHidden));
}

void NodeTable::FreeNode(uint32_t number) {
  if (FileNode* node = RawNode(number)) *node = FileNode{};
}

uint32_t NodeTable::AddNode(FileNode node, bool link, FsType fsType) {
  if (fsType != FsType::Carved && node.name && node.IsFile()) {
    node.type_code = static_cast<uint8_t>(TypeCodeFromName(*node.name));
  }
  // Number 0 never names a node, so an empty table starts at 1.
  const uint32_t number = node.number != 0 ? node.number : std::max<uint32_t>(next_number_, 1);
  if (number >= kNumberLimit) return 0;
  FileNode* slot = SlotFor(number, true);
  if (!slot) return 0;

  // A replaced node leaves its parent's list, so the number is never listed twice.
  if (slot->number == number && slot->name && slot->parent != number) {
    if (FileNode* old_parent = LookupNode(slot->parent, true)) old_parent->RemoveChild(number);
  }
  node.number = number;
  node.thumbnail.Reset();
  // Keeps child_capacity no smaller than the child list that moves in with the node.
  node.child_capacity = std::max(node.child_capacity, node.childCount());
  *slot = std::move(node);
  next_number_ = std::max(next_number_, number + 1);

  if (!link) return number;
  const uint32_t parent_number = slot->parent;
  FileNode* parent = LookupNode(parent_number);
  if (!parent) return number;
  // The parent must be live and not hidden; a self-parented node such as the root is never added
  // to its own list.
  if (parent_number != number) parent->AppendChild(number);
  if (slot->IsFile()) {
    // Every ancestor up to the one directly below the root counts the file. A parent
    // chain that loops adds to nobody rather than walking forever.
    thread_local std::vector<uint32_t> path;  // reused: this runs for every linked file
    // WalkUp fills path from the parent upward to the node whose parent is the root: a file in 10,
    // whose parent 7 sits under the root, adds to 10 and 7. A file directly under the root gets an
    // empty path, the root being its own parent, so only file_total grows.
    if (WalkUp(*this, parent_number, path) != ChainEnd::Loops) {
      for (uint32_t ancestor : path) {
        FileNode* a = LookupNode(ancestor);
        a->file_count += 1;
        a->size += slot->size;
      }
    }
    file_total += 1;
  }
  return number;
}

// Renumbering to the same number succeeds only when it is live; otherwise the target must be a
// free number from 1 up to below the limit, and the source live, hidden nodes included.
bool NodeTable::MoveNode(uint32_t from, uint32_t to) {
  if (from == to) return Occupied(from);
  if (to == 0 || to >= kNumberLimit || Occupied(to)) return false;
  FileNode* source = LookupNode(from, true);
  if (!source) return false;
  FileNode* target = SlotFor(to, true);
  if (!target) return false;

  *target = std::move(*source);
  *source = FileNode{};
  target->number = to;
  next_number_ = std::max(next_number_, to + 1);

  // A self-parented node keeps pointing at itself; otherwise the one matching entry in the
  // parent's child list is rewritten in place, keeping the list's order.
  if (target->parent == from) {
    target->parent = to;
  } else if (FileNode* parent = LookupNode(target->parent, true)) {
    auto it = std::find(parent->children.begin(), parent->children.end(), from);
    if (it != parent->children.end()) *it = to;
  }
  for (uint32_t& child_number : target->children) {
    if (child_number == from) {
      child_number = to;
      continue;
    }
    // Only genuine children follow; a stale entry must not be re-parented.
    FileNode* child = LookupNode(child_number, true);
    if (child && child->parent == from) child->parent = to;
  }
  return true;
}

uint32_t NodeTable::CountLive(bool includeHidden) const {
  uint32_t count = 0;
  // Scans only allocated blocks and applies the same live test as LookupNode slot by slot, so its
  // cost follows the allocated blocks rather than the live count.
  for (uint32_t b = 0; b < kBlockCount; ++b) {
    if (!blocks_[b]) continue;
    const uint32_t base = NodeBlockBase(b);
    const uint32_t size = NodeBlockSize(b);
    for (uint32_t i = 0; i < size; ++i) {
      const FileNode& node = blocks_[b][i];
      const uint32_t number = base + i;
      if (number == 0 || number >= next_number_ || node.number != number || !node.name) continue;
      if (!includeHidden && node.IsHidden()) continue;
      ++count;
    }
  }
  return count;
}

void NodeTable::FreeTable() {
  for (auto& block : blocks_) block.reset();
  next_number_ = 0;
  file_total = 0;
  listing_mode = ListingMode::Whole;
}

bool NodeTable::CopyTable(NodeTable& target, FsType fsType) {
  // Copying into itself or from a table with no live node, hidden ones included, does nothing and
  // returns false.
  if (&target == this || CountLive(true) == 0) return false;
  // Compacting first means the target is allocated only up to the blocks still in use.
  CompactTable(fsType);
  target.FreeTable();
  for (uint32_t b = 0; b < kBlockCount; ++b) {
    if (!blocks_[b]) continue;
    const uint32_t size = NodeBlockSize(b);
    target.blocks_[b].Allocate(size);
    const uint32_t base = NodeBlockBase(b);
    for (uint32_t i = 0; i < size; ++i) {
      // Only live nodes are copied; a copy never carries the thumbnail.
      if (Occupied(base + i)) target.blocks_[b][i] = blocks_[b][i];
    }
  }
  target.next_number_ = next_number_;
  target.file_total = file_total;
  target.listing_mode = listing_mode;
  return true;
}

void NodeTable::CreateRootAndLost() {
  FileNode root;
  root.number = kRoot;
  // The root names itself as parent, the case AddNode, MoveNode and the parent walks check for;
  // both nodes are added unlinked, so no child list holds the lost folder until the lists are
  // rebuilt.
  root.parent = kRoot;
  root.name = u".";
  root.SetKind(NodeKind::Dir);
  AddNode(std::move(root), false);

  FileNode lost;
  lost.number = kLost;
  lost.parent = kRoot;
  lost.name = GetText(u"FileLost");
  lost.SetKind(NodeKind::DeletedDir);
  AddNode(std::move(lost), false);
}

uint32_t NodeTable::MakeDirectory(uint32_t parent, std::u16string name, NodeKind kind) {
  FileNode dir;
  dir.parent = parent;
  dir.name = std::move(name);
  dir.SetKind(kind);
  return AddNode(std::move(dir), true);
}

uint32_t NodeTable::MakeRunPlaceholder(uint64_t cluster, uint64_t lba) {
  // Cluster 42 gives "Dir00000042", eleven UTF-16 units, the name shape AdoptPlaceholders accepts;
  // the lookup below is skipped when MakeDirectory returned 0.
  const uint32_t number = MakeDirectory(
      kRoot, Format16("Dir%08llu", static_cast<unsigned long long>(cluster)), NodeKind::DeletedDir);
  if (FileNode* dir = LookupNode(number)) dir->start_lba = lba;
  return number;
}

std::optional<uint32_t> NodeTable::TopAncestor(uint32_t number) const {
  if (number == kRoot) return std::nullopt;
  std::vector<uint32_t> path;
  // Only a chain that reaches the root counts; path.back() is then the last node pushed, the one
  // whose parent is the root.
  if (WalkUp(*this, number, path) != ChainEnd::ReachesRoot || path.empty()) return std::nullopt;
  return path.back();
}

// The partition-record forms.

NodeTable& TableOf(PartInfo& part) {
  // Creates the table on first use, so AddNode, CreateRootAndLost and MakeDirectory on a fresh
  // record always have one to work on.
  if (!part.nodes) part.nodes = std::make_shared<NodeTable>();
  return *part.nodes;
}

FileNode* LookupNode(PartInfo& part, uint32_t number, bool includeHidden) {
  return part.nodes ? part.nodes->LookupNode(number, includeHidden) : nullptr;
}

const FileNode* LookupNode(const PartInfo& part, uint32_t number, bool includeHidden) {
  return part.nodes ? std::as_const(*part.nodes).LookupNode(number, includeHidden) : nullptr;
}

uint32_t AddNode(PartInfo& part, FileNode node, bool link) {
  return TableOf(part).AddNode(std::move(node), link, part.fs_type);
}

bool MoveNode(PartInfo& part, uint32_t from, uint32_t to) {
  return part.nodes && part.nodes->MoveNode(from, to);
}

uint32_t CountLive(const PartInfo& part) {
  return part.nodes ? part.nodes->CountLive() : 0;
}

void FreeTable(PartInfo& part) {
  // Records copied from this one share the table; they see it emptied, never dangling.
  if (part.nodes) part.nodes->FreeTable();
  // Dropping the pointer lets a later TableOf create a new table for this record, separate from
  // the emptied one that other records may still hold.
  part.nodes.reset();
  part.fat_table = {};
  part.cluster_bitmap = {};
  part.mft_extents = {};
}

bool CopyTable(PartInfo& source, PartInfo& target) {
  if (!source.nodes || source.nodes->CountLive(true) == 0) return false;
  auto table = std::make_shared<NodeTable>();
  if (!source.nodes->CopyTable(*table, source.fs_type)) return false;
  // Assigning the whole record also copies its nodes pointer, which the next line replaces with
  // the new table; when target is source only the table changes.
  if (&target != &source) target = source;  // the record's own buffers are copied deeply
  target.nodes = std::move(table);
  return true;
}

void CreateRootAndLost(PartInfo& part) {
  TableOf(part).CreateRootAndLost();
}

uint32_t MakeDirectory(PartInfo& part, uint32_t parent, std::u16string name, NodeKind kind) {
  return TableOf(part).MakeDirectory(parent, std::move(name), kind);
}

void LinkTree(PartInfo& part, bool createPlaceholders) {
  if (!part.nodes) return;
  part.nodes->LinkTree(createPlaceholders, part.fs_type);
  if (createPlaceholders) {
    // The repair runs only after a linking pass that made placeholders, and only if one was
    // installed.
    if (RecycleBinRepair repair = InstalledRecycleBinRepair()) repair(part);
  }
}

void AdoptPlaceholders(PartInfo& part, std::span<const FoundDir> foundDirs) {
  if (part.nodes) part.nodes->AdoptPlaceholders(foundDirs);
}

void MergeTwinDirs(PartInfo& part) {
  if (part.nodes) part.nodes->MergeTwinDirs();
}

void SplitLostFolder(PartInfo& part) {
  if (part.nodes) part.nodes->SplitLostFolder();
}

void PickByState(PartInfo& part, bool keepLive) {
  if (part.nodes) part.nodes->PickByState(keepLive, part.fs_type);
}

bool SplitLiveDeleted(PartInfo& part, PartInfo& deletedTree) {
  if (&part == &deletedTree) return false;
  // The copy has to be taken before the live pick, which frees the deleted items in part's table.
  const bool copied = CopyTable(part, deletedTree);
  PickByState(part, true);
  // The deleted pick runs only on a copy that has a live root; part is reduced to its live items
  // even when copying failed.
  if (copied && deletedTree.nodes->LookupNode(NodeTable::kRoot)) PickByState(deletedTree, false);
  return copied;
}

PruneResult PruneAndCount(PartInfo& part, uint32_t number, const TypeAccept& accept) {
  return part.nodes ? part.nodes->PruneAndCount(number, accept) : PruneResult{};
}

void CompactTable(PartInfo& part) {
  if (part.nodes) part.nodes->CompactTable(part.fs_type);
}

}  // namespace salvor
