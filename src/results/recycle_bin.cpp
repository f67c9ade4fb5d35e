/*
 * Restores recycled items into a node table and cuts tables down to chosen subtrees. FixRecycleBin
 * renames each root-level "$RECYCLE.BIN" directory. RestoreFolder then pairs "$R" data items with
 * info files that share the name from the third unit on. ReadRecycleInfo and ParseRecycleInfo
 * recover each original path, and RestoreItem builds its folders with EnsurePathFolders and copies
 * the item with CopyUnder, once inside the bin and once below the root. MergeRecycleDirs copies a
 * recycled "$" directory's children into an empty twin that shares its DirStartKey. KeepFolders
 * and SeparateRecycleBin mark subtrees in a keep vector, and ReduceTo frees the rest, relinks and
 * compacts the table.
 */
#include "results/recycle_bin.h"

#include <algorithm>
#include <unordered_map>

#include "base/le_bytes.h"
#include "base/texts.h"

namespace salvor {

namespace {

constexpr uint32_t kRoot = NodeTable::kRoot;
constexpr uint32_t kLost = NodeTable::kLost;
// Directories sharing one first sector beyond this many are corrupt data, not a
// recycled folder and its original entry.
constexpr size_t kMaxSharedStart = 256;

// Only ASCII A to Z are folded to lower case; every other unit must match exactly, so
// "$Recycle.Bin" equals "$RECYCLE.BIN".
bool EqualsFolded(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

// The recycle folder before or after FixRecycleBin renamed it.
bool IsRecycleFolder(const FileNode& node) {
  return IsRecycleBinName(node) || (node.IsDir() && node.name == GetText(u"RecycleBin"));
}

// Case matters here. The child must also name `folder` as its parent, so a stale entry in the
// children list is skipped. Returns nullptr when `folder` is not live or no directory matches.
const FileNode* DirChildNamed(const NodeTable& table, uint32_t folder, std::u16string_view name) {
  const FileNode* dir = table.LookupNode(folder);
  if (!dir) return nullptr;
  for (uint32_t c : dir->children) {
    const FileNode* child = table.LookupNode(c);
    if (c != folder && child && child->IsDir() && child->parent == folder && *child->name == name)
      return child;
  }
  return nullptr;
}

// Whether `node` is `ancestor` or lies below it; a chain that loops counts as below, so
// nothing is ever copied into it.
bool IsWithin(const NodeTable& table, uint32_t node, uint32_t ancestor) {
  uint32_t current = node;
  // At most nextNumber()+1 steps; running out of steps returns true below, which is how a looping
  // chain counts as within.
  for (uint32_t steps = 0; steps <= table.nextNumber(); ++steps) {
    if (current == ancestor) return true;
    const FileNode* n = table.LookupNode(current, true);
    // A missing node or a self-parent ends the chain without meeting `ancestor`.
    if (!n || n->parent == current) return false;
    current = n->parent;
  }
  return true;
}

// Unit i is bytes 2i and 2i+1, little-endian, so first 12 starts at byte 24 and first 14 at byte
// 28; stops at a NUL or at the end of `bytes`.
std::u16string TextOfUnits(std::span<const uint8_t> bytes, size_t first, size_t count) {
  std::u16string text;
  for (size_t i = first; i < first + count && 2 * i + 1 < bytes.size(); ++i) {
    const char16_t c = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    if (c == 0) break;
    text.push_back(c);
  }
  return text;
}

// The part of a full path after its drive ("C:"), which must be followed by "\".
std::optional<std::u16string> WithoutDrive(const std::u16string& full) {
  // The last ":\" wins. substr(at + 1) keeps the leading "\", so "C:\Users\a.txt" gives
  // "\Users\a.txt".
  const size_t at = full.rfind(u":\\");
  if (at == std::u16string::npos) return std::nullopt;
  std::u16string path = full.substr(at + 1);
  const size_t slash = path.rfind(u'\\');
  // The length of the last component: in "\Users\a.txt" the slash is at 6 and the size is 12,
  // giving 5. A trailing "\" gives 0 and is refused.
  const size_t name = path.size() - slash - 1;
  if (name == 0 || name > kRecycleNameMax) return std::nullopt;
  return path;
}

}  // namespace

bool IsRecycleBinName(const FileNode& node) {
  return node.name && node.name->size() == 12 && EqualsFolded(*node.name, u"$RECYCLE.BIN");
}

std::optional<std::u16string> ParseRecycleInfo(std::span<const uint8_t> bytes) {
  // Empty input and input over 10,240 bytes are refused before anything is read.
  if (bytes.empty() || bytes.size() > kRecycleInfoMaxBytes) return std::nullopt;
  // The headers first: version 1 keeps 260 units at byte 24, version 2 a unit count at 24
  // and the path at 28.
  if (bytes.size() >= 28) {
    const uint64_t version = Le64(bytes, 0);
    if (version == 1 && bytes.size() >= 24 + 2) {
      // From byte 24 to the end, capped at 260 units; 544 bytes give (544 - 24) / 2 = 260.
      const size_t units = std::min<size_t>((bytes.size() - 24) / 2, kRecycleNameMax);
      if (auto path = WithoutDrive(TextOfUnits(bytes, 12, units))) return path;
    } else if (version == 2) {
      // The count must fit in the bytes after 28; 100 bytes allow up to 36 units. A header whose
      // path fails WithoutDrive falls through to the search below.
      const uint32_t units = Le32(bytes, 24);
      if (units > 0 && units <= (bytes.size() - 28) / 2)
        if (auto path = WithoutDrive(TextOfUnits(bytes, 14, units))) return path;
    }
  }
  // Otherwise the text is searched: the last ":\" and the path after it.
  const size_t n = bytes.size() / 2;
  // Fewer than two units cannot hold ":\".
  if (n < 2) return std::nullopt;
  auto unit = [&](size_t i) {
    return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  size_t j = n;
  // Starts at unit n-2 so that unit(i+1) stays in range; the first hit going down is the last ":\"
  // in the text.
  for (size_t i = n - 1; i-- > 0;) {
    if (unit(i) == u':' && unit(i + 1) == u'\\') {
      j = i;
      break;
    }
  }
  if (j == n) return std::nullopt;
  std::u16string path;
  // Copies from the "\" after the colon until a NUL.
  for (size_t i = j + 1; i + 1 < n && unit(i) != 0; ++i) path.push_back(unit(i));
  if (path.empty()) return std::nullopt;
  // The same last-component length rule as WithoutDrive.
  const size_t slash = path.rfind(u'\\');
  const size_t name = path.size() - slash - 1;
  if (name == 0 || name > kRecycleNameMax) return std::nullopt;
  return path;
}

std::optional<std::u16string> ReadRecycleInfo(const FileNode& info, const NodeBytesReader& read) {
  // Refused without a reader, for non-files, and for sizes of 0 or over the limit.
  if (!read || !info.IsFile() || info.size == 0 || info.size > kRecycleInfoMaxBytes)
    return std::nullopt;
  const auto bytes = read(info, info.size);
  // A short read is refused. A longer one is cut to info.size.
  if (!bytes || bytes->size() < info.size) return std::nullopt;
  return ParseRecycleInfo(std::span<const uint8_t>(bytes->data(), info.size));
}

std::vector<std::u16string> RecyclePathComponents(std::u16string_view path) {
  std::vector<std::u16string> out;
  if (const size_t colon = path.find(u':'); colon != std::u16string_view::npos)
    path.remove_prefix(colon + 1);
  std::u16string piece;
  auto flush = [&] {
    while (!piece.empty() && (piece.back() == u' ' || piece.back() == u'\t')) piece.pop_back();
    size_t lead = 0;
    while (lead < piece.size() && (piece[lead] == u' ' || piece[lead] == u'\t')) ++lead;
    piece.erase(0, lead);
    if (!piece.empty() && piece != u"." && piece != u"..") out.push_back(piece);
    piece.clear();
  };
  for (char16_t c : path) {
    if (c == u'\\' || c == u'/') {
      flush();
    } else {
      piece.push_back(c < 0x20 ? u'_' : c);  // NUL and control characters
    }
  }
  flush();
  return out;
}

uint32_t EnsurePathFolders(NodeTable& table, uint32_t start,
                           std::span<const std::u16string> components) {
  // With no components, `start` is returned unchecked. An existing directory child is reused,
  // otherwise a deleted directory is made. Returns 0 if a folder on the way is not live or
  // MakeDirectory gives 0.
  uint32_t current = start;
  for (const std::u16string& name : components) {
    if (!table.LookupNode(current)) return 0;
    if (const FileNode* child = DirChildNamed(table, current, name)) {
      current = child->number;
      continue;
    }
    current = table.MakeDirectory(current, name, NodeKind::DeletedDir);
    if (current == 0) return 0;
  }
  return current;
}

bool CopyUnder(NodeTable& table, uint32_t folder, uint32_t source, std::u16string_view newName) {
  struct Work {
    uint32_t folder;
    uint32_t source;
    std::u16string name;
  };
  // An explicit stack replaces recursion, so deep trees cannot overflow the call stack.
  std::vector<Work> stack{{folder, source, std::u16string(newName)}};
  bool first = true;
  while (!stack.empty()) {
    Work work = std::move(stack.back());
    stack.pop_back();
    // Only the first item's failure returns false. Failures further down skip just that subtree.
    const bool top = std::exchange(first, false);
    const FileNode* src = table.LookupNode(work.source);
    const FileNode* dest = table.LookupNode(work.folder);
    // Copying a node into itself or below itself would never end.
    if (!src || !dest || !dest->IsDir() || IsWithin(table, work.folder, work.source)) {
      if (top) return false;
      continue;
    }
    // A snapshot: the copies join lists that may include this one.
    const std::vector<uint32_t> children = src->IsDir() ? src->children : std::vector<uint32_t>{};
    auto push_children = [&](uint32_t into) {
      // Pushed in reverse so that they pop in list order.
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        const FileNode* child = table.LookupNode(*it);
        if (*it != work.source && child && child->parent == work.source)
          stack.push_back({into, *it, {}});
      }
    };
    // Only the top item has a name, and so only it can merge. A directory source merges its
    // children into the same-named directory. A source that meets a same-named directory without
    // being a directory itself copies nothing and still succeeds.
    if (!work.name.empty()) {
      if (const FileNode* same = DirChildNamed(table, work.folder, work.name)) {
        if (src->IsDir() && !IsWithin(table, same->number, work.source))
          push_children(same->number);
        continue;
      }
    }
    // The copy keeps data fields but gets a new number, an empty child list, zero counts and an
    // untried thumbnail, and live kinds become deleted kinds.
    FileNode copy = *src;
    copy.number = 0;
    copy.parent = work.folder;
    copy.ClearChildren();
    copy.file_count = 0;
    if (copy.IsDir()) copy.size = 0;
    copy.SetThumbState(ThumbState::NotTried);
    if (copy.Kind() == NodeKind::File) copy.SetKind(NodeKind::DeletedFile);
    if (copy.Kind() == NodeKind::Dir) copy.SetKind(NodeKind::DeletedDir);
    if (!work.name.empty()) copy.name = work.name;
    const uint32_t made = table.AddNode(std::move(copy), true);
    // A full table ends the whole copy and drops the rest of the stack; this is false only when
    // nothing was made.
    if (made == 0) return !top;  // the table is full: the copy ends here
    push_children(made);
  }
  return true;
}

void RestoreItem(NodeTable& table, uint32_t dest, uint32_t item, std::u16string_view path) {
  const std::vector<std::u16string> parts = RecyclePathComponents(path);
  if (parts.empty()) return;
  // A path into a recycle bin would put the bin's items into itself.
  if (parts.size() > 1 && EqualsFolded(parts.front(), u"$RECYCLE.BIN")) return;
  // Every part but the last is a folder; the last is the item's new name.
  const std::span<const std::u16string> folders(parts.data(), parts.size() - 1);
  // The first copy goes inside `dest` and the second below the root. Each is made only when its
  // folder chain could be made.
  if (const uint32_t f1 = EnsurePathFolders(table, dest, folders))
    CopyUnder(table, f1, item, parts.back());
  if (const uint32_t f2 = EnsurePathFolders(table, kRoot, folders))
    CopyUnder(table, f2, item, parts.back());
}

void RestoreFolder(NodeTable& table, uint32_t dest, uint32_t source, const NodeBytesReader& read) {
  const FileNode* folder = table.LookupNode(source);
  if (!folder || !read) return;
  // A snapshot, because restoring may add children to `source` when it is also `dest`.
  const std::vector<uint32_t> children = folder->children;
  std::vector<uint32_t> items;
  std::unordered_multimap<std::u16string, uint32_t> others;  // name from its third unit on
  for (uint32_t c : children) {
    const FileNode* child = table.LookupNode(c);
    if (c == source || c == kRoot || !child || child->parent != source) continue;
    const std::u16string& name = *child->name;
    // "$RABC.txt" is an item. Any other name of two or more units is keyed from its third unit, so
    // "$IABC.txt" keys "ABC.txt". Folders are keyed too.
    if (name.size() > 2 && name[0] == u'$' && name[1] == u'R')
      items.push_back(c);
    else if (name.size() >= 2)
      others.emplace(name.substr(2), c);
  }
  std::vector<std::pair<uint32_t, std::u16string>> restore;
  for (uint32_t item : items) {
    auto [first, last] = others.equal_range(table.LookupNode(item)->name->substr(2));
    std::vector<uint32_t> infos;
    for (auto it = first; it != last; ++it) infos.push_back(it->second);
    // Several info files with one key are ordered by their place in the children list. Each
    // readable one adds a restore, so one item may be restored more than once.
    std::sort(infos.begin(), infos.end(), [&](uint32_t a, uint32_t b) {
      return std::find(children.begin(), children.end(), a) <
             std::find(children.begin(), children.end(), b);
    });
    for (uint32_t info : infos)
      if (auto path = ReadRecycleInfo(*table.LookupNode(info), read))
        restore.emplace_back(item, std::move(*path));
  }
  // Restoring starts only after every item has been paired and every info file read.
  for (const auto& [item, path] : restore) RestoreItem(table, dest, item, path);
}

void FixRecycleBin(NodeTable& table, FsType fsType, const NodeBytesReader& read) {
  if (fsType != FsType::Exfat && fsType != FsType::Fat32 && fsType != FsType::Ntfs &&
      fsType != FsType::RebuiltFat32 && fsType != FsType::RebuiltExfat)
    return;
  const FileNode* root = table.LookupNode(kRoot);
  // Tables whose nextNumber is below 6 are left alone.
  if (table.nextNumber() < 6 || !root) return;
  const std::vector<uint32_t> top = root->children;
  for (uint32_t c : top) {
    FileNode* bin = table.LookupNode(c);
    if (c == kRoot || !bin || !bin->IsDir() || bin->parent != kRoot || !IsRecycleBinName(*bin))
      continue;
    // The rename and the deleted kind apply even when nothing is restored.
    bin->name = GetText(u"RecycleBin");
    bin->SetKind(NodeKind::DeletedDir);
    // The per-user folders as they were: restoring adds folders beside them.
    std::vector<uint32_t> users;
    for (uint32_t u : bin->children) {
      const FileNode* user = table.LookupNode(u);
      if (u != c && user && user->IsDir() && user->parent == c) users.push_back(u);
    }
    // A bin with no user folders keeps its items unrestored.
    if (users.empty()) continue;
    // The bin's own items go first, then each user folder's. All are restored into the bin itself.
    RestoreFolder(table, c, c, read);
    for (uint32_t u : users) RestoreFolder(table, c, u, read);
  }
}

void MergeRecycleDirs(NodeTable& table) {
  const uint32_t end = table.nextNumber();
  // Every live directory above the root, keyed by DirStartKey.
  std::unordered_multimap<uint64_t, uint32_t> by_start;
  for (uint32_t p = kRoot + 1; p < end; ++p)
    if (const FileNode* dir = table.LookupNode(p); dir && dir->IsDir())
      by_start.emplace(DirStartKey(*dir), p);
  for (uint32_t r = kRoot + 1; r < end; ++r) {
    const FileNode* recycled = table.LookupNode(r);
    // A recycled candidate is a "$" directory that is not directly under the root and has a
    // TopAncestor.
    if (!recycled || !recycled->IsDir() || recycled->parent == kRoot ||
        !recycled->name->starts_with(u"$") || !table.TopAncestor(r))
      continue;
    if (by_start.count(DirStartKey(*recycled)) > kMaxSharedStart) continue;
    auto [first, last] = by_start.equal_range(DirStartKey(*recycled));
    uint32_t chosen = 0;
    uint32_t chosen_time = 0;
    std::vector<uint32_t> candidates;
    for (auto it = first; it != last; ++it) candidates.push_back(it->second);
    // Sorted so that, with the strict > below, equal creation times go to the lowest number.
    std::sort(candidates.begin(), candidates.end());
    for (uint32_t p : candidates) {
      const FileNode* dir = table.LookupNode(p);
      // The twin must be an empty directory other than r and must not lie below a recycle folder,
      // before or after the rename. The latest created one wins.
      if (p == r || !dir || !dir->IsDir() || dir->childCount() != 0) continue;
      const auto top = table.TopAncestor(p);
      if (top && IsRecycleFolder(*table.LookupNode(*top))) continue;
      if (chosen == 0 || dir->created > chosen_time) {
        chosen = p;
        chosen_time = dir->created;
      }
    }
    if (chosen == 0) continue;
    const std::vector<uint32_t> children = table.LookupNode(r)->children;
    for (uint32_t c : children)
      if (c != r && table.LookupNode(c)) CopyUnder(table, chosen, c, {});
  }
  table.MergeTwinDirs();
}

void MergeRecycleDirs(PartInfo& part) {
  if (part.nodes) MergeRecycleDirs(*part.nodes);
}

namespace {

// Marks `top` and every node below it.
void CollectSubtree(const NodeTable& table, uint32_t top, std::vector<uint8_t>& keep) {
  std::vector<uint32_t> stack{top};
  while (!stack.empty()) {
    const uint32_t n = stack.back();
    stack.pop_back();
    // Out-of-range numbers are skipped. A node marked once is never visited again, so loops end.
    if (n >= keep.size() || keep[n]) continue;
    const FileNode* node = table.LookupNode(n);
    if (!node) continue;
    keep[n] = 1;
    for (uint32_t c : node->children) {
      const FileNode* child = table.LookupNode(c);
      if (c != n && child && child->parent == n) stack.push_back(c);
    }
  }
}

bool HoldsFile(const NodeTable& table, const std::vector<uint8_t>& keep) {
  for (uint32_t n = 1; n < keep.size(); ++n)
    if (keep[n] && table.LookupNode(n) && table.LookupNode(n)->IsFile()) return true;
  return false;
}

// Frees everything not kept except the root and the folders leading to kept nodes, so
// the kept folders stay reachable from the root.
void ReduceTo(NodeTable& table, std::vector<uint8_t>& keep, FsType fsType) {
  // 2 marks an ancestor kept only for reachability. Example: kept folder 40 under 12 under the
  // root marks 12 as 2 and stops at the root, already marked 1.
  keep[kRoot] = 1;
  for (uint32_t n = 1; n < keep.size(); ++n) {
    if (keep[n] != 1) continue;
    uint32_t current = n;
    for (uint32_t steps = 0; steps < keep.size(); ++steps) {
      const FileNode* node = table.LookupNode(current, true);
      // A missing node, a self-parent or an out-of-range parent stops the climb. The step limit
      // bounds loops.
      if (!node || node->parent == current || node->parent >= keep.size()) break;
      current = node->parent;
      if (keep[current]) break;
      keep[current] = 2;
    }
  }
  // Numbers below kLost are never freed, and a slot is reset only when its stored number matches
  // its index.
  for (uint32_t n = kLost; n < keep.size(); ++n) {
    if (keep[n]) continue;
    if (FileNode* node = table.RawNode(n); node && node->number == n) *node = FileNode{};
  }
  // Relinking follows the frees so that children lists drop the freed nodes before compaction.
  table.LinkTree(false, fsType);
  table.CompactTable(fsType);
}

}  // namespace

bool KeepFolders(NodeTable& table, const std::vector<std::vector<std::u16string>>& paths,
                 FsType fsType) {
  std::vector<uint8_t> keep(table.nextNumber(), 0);
  for (const auto& path : paths) {
    uint32_t current = kRoot;
    // Components match exactly, case included. A path with any unmatched component keeps nothing.
    bool found = table.LookupNode(kRoot) != nullptr;
    for (const std::u16string& name : path) {
      const FileNode* child = found ? DirChildNamed(table, current, name) : nullptr;
      if (!child) {
        found = false;
        break;
      }
      current = child->number;
    }
    if (found) CollectSubtree(table, current, keep);
  }
  // This check comes before any change, so the table stays untouched when it fails.
  if (!HoldsFile(table, keep)) return false;
  ReduceTo(table, keep, fsType);
  return true;
}

std::optional<PartInfo> SeparateRecycleBin(PartInfo& part) {
  if (!part.nodes) return std::nullopt;
  NodeTable& table = *part.nodes;
  // This first pass over the source only decides whether there is a file to separate.
  std::vector<uint8_t> keep(table.nextNumber(), 0);
  if (const FileNode* bin = DirChildNamed(table, kRoot, GetText(u"RecycleBin")))
    CollectSubtree(table, bin->number, keep);
  if (table.LookupNode(kLost)) CollectSubtree(table, kLost, keep);
  if (!HoldsFile(table, keep)) return std::nullopt;
  PartInfo copy;
  if (!CopyTable(part, copy)) return std::nullopt;
  // Copying compacts the source first, which may renumber: the copy is collected anew.
  NodeTable& reduced = *copy.nodes;
  std::vector<uint8_t> again(reduced.nextNumber(), 0);
  if (const FileNode* bin = DirChildNamed(reduced, kRoot, GetText(u"RecycleBin")))
    CollectSubtree(reduced, bin->number, again);
  if (reduced.LookupNode(kLost)) CollectSubtree(reduced, kLost, again);
  // The reduction uses the copy's own file-system type.
  ReduceTo(reduced, again, copy.fs_type);
  return copy;
}

}  // namespace salvor
