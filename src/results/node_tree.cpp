// The tree operations of a node table: linking, adoption and merging of directories, the
// split of "FileLost", the live/deleted split, pruning and compaction.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "base/texts.h"
#include "results/node_table.h"
#include "results/node_walk.h"

namespace salvor {

namespace {

// Directories sharing one start sector beyond this many are corrupt data; they are not
// paired, which keeps the pairing from growing quadratically on crafted volumes.
constexpr size_t kMaxTwinGroup = 256;

}  // namespace

ChainEnd WalkUp(const NodeTable& table, uint32_t start, std::vector<uint32_t>& path) {
  path.clear();
  uint32_t current = start;
  uint32_t tortoise = start;
  uint64_t power = 1;
  uint64_t steps = 0;
  for (;;) {
    const FileNode* node = table.LookupNode(current);
    if (!node) return ChainEnd::Broken;
    if (node->parent == current) return ChainEnd::SelfParent;
    path.push_back(current);
    if (node->parent == NodeTable::kRoot) return ChainEnd::ReachesRoot;
    current = node->parent;
    if (current == tortoise) return ChainEnd::Loops;
    if (++steps == power) {
      tortoise = current;
      power *= 2;
      steps = 0;
    }
  }
}

void NodeTable::LinkTree(bool createPlaceholders, FsType /*fsType*/) {
  // Placeholders made below get numbers from here on; they are linked already.
  const uint32_t end = next_number_;
  for (uint32_t n = kLost; n < end; ++n)
    if (FileNode* node = LookupNode(n, true)) node->ClearChildren();

  // Judged on the table as it was: a placeholder made meanwhile is nobody's real parent.
  auto valid_parent = [&](uint32_t parent) {
    const FileNode* p = parent < end ? LookupNode(parent) : nullptr;
    return p && (!createPlaceholders || p->IsDir());
  };

  // With placeholders every item must end up below the root. A chain of parents that
  // loops (a directory naming itself, or two records naming each other after a record
  // was reused) is cut at its lowest-numbered member, which then goes to a placeholder
  // like an item whose parent is missing.
  std::vector<uint8_t> state;  // 0 unseen, 1 on the current path, 2 settled, 3 cut here
  if (createPlaceholders) {
    state.assign(end, 0);
    std::vector<uint32_t> path;
    for (uint32_t n = 1; n < end; ++n) {
      if (n == kRoot || state[n] != 0 || !LookupNode(n)) continue;
      path.clear();
      uint32_t current = n;
      for (;;) {
        state[current] = 1;
        path.push_back(current);
        const uint32_t parent = LookupNode(current)->parent;
        if (parent == kRoot || !valid_parent(parent) || state[parent] >= 2) break;
        if (state[parent] == 1) {
          auto first = std::find(path.begin(), path.end(), parent);
          state[*std::min_element(first, path.end())] = 3;
          break;
        }
        current = parent;
      }
      for (uint32_t member : path)
        if (state[member] == 1) state[member] = 2;
    }
  }

  std::unordered_map<uint32_t, uint32_t> placeholders;  // missing parent -> its folder
  for (uint32_t n = 1; n < end; ++n) {
    if (n == kRoot) continue;
    FileNode* node = LookupNode(n);
    if (!node) continue;
    const uint32_t parent = node->parent;
    if (!createPlaceholders) {
      // A node is never its own child, so no downward walk can circle.
      if (parent != n && LookupNode(parent)) LookupNode(parent)->AppendChild(n);
      continue;
    }
    if (state[n] != 3 && valid_parent(parent)) {
      LookupNode(parent)->AppendChild(n);
      continue;
    }
    auto it = placeholders.find(parent);
    if (it == placeholders.end()) {
      const uint32_t folder =
          MakeDirectory(kLost, Format16("Dir%08u", parent), NodeKind::DeletedDir);
      if (folder == 0) continue;  // table full: the item stays unlinked
      LookupNode(folder)->missing_parent = parent;
      it = placeholders.emplace(parent, folder).first;
    }
    // MakeDirectory may have allocated a block; slots never move, so `node` stays valid.
    node->parent = it->second;
    LookupNode(it->second)->AppendChild(n);
  }
}

void NodeTable::AdoptPlaceholders(std::span<const FoundDir> foundDirs) {
  if (foundDirs.empty()) return;
  std::unordered_set<uint32_t> placeholder_numbers;
  std::unordered_multimap<uint64_t, uint32_t> by_lba;
  for (const FoundDir& found : foundDirs) {
    placeholder_numbers.insert(found.number);
    by_lba.emplace(found.start_lba, found.number);
  }
  const uint32_t end = next_number_;
  for (uint32_t d = kRoot; d < end; ++d) {
    FileNode* dir = LookupNode(d);
    if (!dir || !dir->IsDir() || dir->childCount() != 0 || placeholder_numbers.count(d)) continue;
    auto [first, last] = by_lba.equal_range(DirStartKey(*dir));
    for (auto it = first; it != last; ++it) {
      const uint32_t p = it->second;
      FileNode* placeholder = LookupNode(p);
      if (p == d || !placeholder || !placeholder->IsDir() || placeholder->parent != kRoot ||
          placeholder->name->size() != 11 || !placeholder->name->starts_with(u"Dir"))
        continue;
      dir->RemoveChild(p);
      // Freed numbers may be refilled by compaction, so the root must not keep listing it.
      if (FileNode* root = LookupNode(kRoot, true)) root->RemoveChild(p);
      std::vector<uint32_t> moved = std::move(placeholder->children);
      placeholder->ClearChildren();
      for (uint32_t c : moved) {
        if (c == d) continue;
        if (FileNode* child = LookupNode(c, true)) child->parent = d;
        dir->AppendChild(c);
      }
      FreeNode(p);
    }
  }
}

void NodeTable::MergeTwinDirs() {
  std::vector<uint32_t> dirs;
  for (uint32_t n = kRoot + 1; n < next_number_; ++n) {
    const FileNode* node = LookupNode(n);
    if (!node || !node->IsDir()) continue;
    // Recycled folders below the root are merged by the recycle-bin code instead.
    if (node->name->starts_with(u"$") && node->parent != kRoot && TopAncestor(n)) continue;
    dirs.push_back(n);
  }
  if (dirs.size() < 2) return;
  std::stable_sort(dirs.begin(), dirs.end(), [&](uint32_t a, uint32_t b) {
    return DirStartKey(*LookupNode(a)) < DirStartKey(*LookupNode(b));
  });

  auto move_children = [&](FileNode& older, FileNode& newer) {
    for (uint32_t c : older.children)
      if (FileNode* child = LookupNode(c, true); child && child->parent == older.number)
        child->parent = newer.number;
    newer.children = std::move(older.children);
    newer.child_capacity = std::max(older.child_capacity, newer.childCount());
    newer.file_count = older.file_count;
    newer.SetKind(NodeKind::DeletedDir);
    older.ClearChildren();
  };

  for (size_t begin = 0; begin < dirs.size();) {
    const uint64_t lba = DirStartKey(*LookupNode(dirs[begin]));
    size_t stop = begin + 1;
    while (stop < dirs.size() && DirStartKey(*LookupNode(dirs[stop])) == lba) ++stop;
    if (stop - begin <= kMaxTwinGroup) {
      for (size_t i = begin; i < stop; ++i) {
        for (size_t j = i + 1; j < stop; ++j) {
          FileNode& a = *LookupNode(dirs[i]);
          FileNode& b = *LookupNode(dirs[j]);
          if (a.childCount() && !b.childCount() && a.created < b.created)
            move_children(a, b);
          else if (b.childCount() && !a.childCount() && b.created < a.created)
            move_children(b, a);
        }
      }
    }
    begin = stop;
  }
}

void NodeTable::SplitLostFolder() {
  if (kNumberLimit - std::min(next_number_, kNumberLimit) < 100) return;
  FileNode* lost = LookupNode(kLost);
  if (!lost || lost->childCount() <= kLostFolderSize) return;
  const std::vector<uint32_t> items = std::move(lost->children);
  lost->ClearChildren();

  std::vector<uint32_t> folders;
  size_t placed = 0;
  for (uint32_t k = 0; placed < items.size(); ++k) {
    const uint32_t folder = MakeDirectory(kLost, Format16("%03u", k), NodeKind::DeletedDir);
    if (folder == 0) break;
    folders.push_back(folder);
    FileNode* sub = LookupNode(folder);
    sub->child_capacity = kLostFolderSize;
    sub->children.reserve(kLostFolderSize);
    for (size_t i = 0; i < kLostFolderSize && placed < items.size(); ++i, ++placed) {
      if (FileNode* child = LookupNode(items[placed], true)) child->parent = folder;
      sub->AppendChild(items[placed]);
    }
  }
  // Items that found no subfolder (the table ran out of numbers) stay where they were.
  lost = LookupNode(kLost);
  lost->ClearChildren();
  for (uint32_t folder : folders) lost->AppendChild(folder);
  for (size_t i = placed; i < items.size(); ++i) lost->AppendChild(items[i]);
}

void NodeTable::FreeSubtree(uint32_t number) {
  std::vector<uint32_t> stack{number};
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    FileNode* node = LookupNode(n, true);
    if (!node) continue;
    for (uint32_t c : node->children) {
      const FileNode* child = LookupNode(c, true);
      if (c != n && child && child->parent == n) stack.push_back(c);
    }
    // Freed as soon as it is seen, so a node listed twice is visited once.
    FreeNode(n);
  }
}

namespace {

// Directories below `top` in an order where every node comes before its children, with
// each node reached only through a child entry whose parent number agrees; the walk
// follows `descend` and never visits a node twice.
template <typename Descend>
std::vector<uint32_t> TopDownOrder(NodeTable& table, uint32_t top, Descend&& descend) {
  std::vector<uint32_t> order;
  std::vector<bool> seen(table.nextNumber(), false);
  std::vector<uint32_t> stack{top};
  if (top < seen.size()) seen[top] = true;
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    order.push_back(n);
    const FileNode* node = table.LookupNode(n);
    if (!node || !descend(*node)) continue;
    for (uint32_t c : node->children) {
      const FileNode* child = table.LookupNode(c);
      if (!child || child->parent != n || c == NodeTable::kRoot || seen[c]) continue;
      seen[c] = true;
      stack.push_back(c);
    }
  }
  return order;
}

}  // namespace

bool NodeTable::PickSubtree(uint32_t top, bool keepLive, bool isRoot) {
  if (!LookupNode(top)) return false;
  const std::vector<uint32_t> order =
      TopDownOrder(*this, top, [](const FileNode& node) { return node.Kind() == NodeKind::Dir; });
  std::vector<uint8_t> kept(next_number_, 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const uint32_t n = *it;
    FileNode* node = LookupNode(n);
    if (!node) continue;
    switch (node->Kind()) {
      case NodeKind::File:
      case NodeKind::DeletedFile:
        if ((node->Kind() == NodeKind::File) == keepLive)
          kept[n] = 1;
        else
          FreeNode(n);
        break;
      case NodeKind::DeletedDir:
        // Kept whole with everything below it, or dropped whole.
        if (keepLive)
          FreeSubtree(n);
        else
          kept[n] = 1;
        break;
      case NodeKind::Dir: {
        std::vector<uint32_t> keep;
        for (uint32_t c : node->children) {
          if (c < kept.size() && kept[c] && LookupNode(c) && LookupNode(c)->parent == n) {
            kept[c] = 0;  // taken once, even when listed twice
            keep.push_back(c);
          }
        }
        if (keep.empty() && !(isRoot && n == top)) {
          FreeNode(n);
        } else {
          node->ClearChildren();
          for (uint32_t c : keep) node->AppendChild(c);
          kept[n] = 1;
        }
        break;
      }
    }
  }
  return LookupNode(top) != nullptr;
}

void NodeTable::PickByState(bool keepLive, FsType fsType) {
  PickSubtree(kRoot, keepLive, true);
  listing_mode = keepLive ? ListingMode::LiveOnly : ListingMode::DeletedOnly;
  CompactTable(fsType);
}

bool NodeTable::SplitLiveDeleted(NodeTable& deletedTree, FsType fsType) {
  const bool copied = CopyTable(deletedTree, fsType);
  PickByState(true, fsType);
  if (copied && deletedTree.LookupNode(kRoot)) deletedTree.PickByState(false, fsType);
  return copied;
}

PruneResult NodeTable::PruneAndCount(uint32_t number, const TypeAccept& accept) {
  PruneResult result;
  if (!LookupNode(number)) return result;
  const bool show_all = SoftCfgOn(u"ShowAllFile");
  const std::vector<uint32_t> order =
      TopDownOrder(*this, number, [](const FileNode& node) { return node.IsDir(); });
  std::vector<uint8_t> kept(next_number_, 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const uint32_t n = *it;
    FileNode* node = LookupNode(n);
    if (!node) continue;
    if (node->IsFile()) {
      if (show_all || !accept || accept(node->type_code))
        kept[n] = 1;
      else
        FreeNode(n);
      continue;
    }
    node->file_count = 0;
    node->size = 0;
    std::vector<uint32_t> keep;
    for (uint32_t c : node->children) {
      FileNode* child = LookupNode(c);
      if (c >= kept.size() || !kept[c] || !child || child->parent != n) continue;
      kept[c] = 0;
      keep.push_back(c);
      node->file_count += child->IsFile() ? 1 : child->file_count;
      node->size += child->size;
    }
    if (keep.empty() && n != kRoot) {
      FreeNode(n);
      continue;
    }
    node->ClearChildren();
    for (uint32_t c : keep) node->AppendChild(c);
    kept[n] = 1;
  }
  if (const FileNode* top = LookupNode(number)) {
    result.kept = true;
    result.file_count = top->IsFile() ? 1 : top->file_count;
    result.size = top->size;
  }
  return result;
}

void NodeTable::CompactTable(FsType fsType) {
  if (next_number_ <= 2'000) return;
  const auto wanted = NodeSlotOf(static_cast<uint64_t>(CountLive(true)) + 5);
  const auto current = NodeSlotOf(next_number_);
  if (!wanted || !current || wanted->block >= current->block) return;

  const uint32_t old_next = next_number_;
  // Nothing but the root may become number 5, so filling starts above it.
  const uint32_t first = kRoot + 1;
  if (fsType == FsType::Fat32 && listing_mode == ListingMode::DeletedOnly) {
    // Keeps the order of the numbers, which the FAT32 deleted listing relies on.
    uint32_t write = first;
    for (uint32_t read = first; read < old_next; ++read) {
      if (!Occupied(read)) continue;
      if (read != write) MoveNode(read, write);
      ++write;
    }
  } else {
    uint32_t low = first;
    uint32_t high = old_next - 1;
    for (;;) {
      while (low < high && Occupied(low)) ++low;
      while (high > low && !Occupied(high)) --high;
      if (low >= high) break;
      MoveNode(high, low);
    }
  }
  uint32_t highest = old_next;
  while (highest > 0 && !Occupied(highest - 1)) --highest;
  next_number_ = highest;

  const auto now = NodeSlotOf(next_number_);
  const auto before = NodeSlotOf(old_next);
  for (uint32_t b = now->block + 1; b <= before->block && b < kBlockCount; ++b) blocks_[b].reset();
}

}  // namespace salvor
