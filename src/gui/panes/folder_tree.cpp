/*
 * Presents the result set's directories as a lazily filled Qt tree, along with a tree view that
 * draws check boxes and asks for item menus. Each Item mirrors one directory node and owns its
 * children; the invisible root holds the top-level slots or classification views chosen by
 * Rebuild, RebuildFromSlots or AddSlot. Fill builds an item's children the first time it is
 * expanded, searched or refreshed, and children are only ever appended, so an item's stored row
 * stays its position. RefreshTop, AppendMissing and the Redraw methods bring the built items back
 * in line with the result set after it changes. Check toggles go to the result set before the tree
 * is redrawn.
 */
#include "gui/panes/folder_tree.h"

#include <QContextMenuEvent>
#include <QHeaderView>

#include "gui/panes/pane_common.h"
#include "results/file_filter.h"
#include "results/node_table.h"

namespace salvor::gui {

namespace {
constexpr uint32_t kRoot = NodeTable::kRoot;
}  // namespace

// One shown directory. Children are made when the item is first expanded; `subdirs` says
// whether there will be any, which is what the expand mark shows before that.
struct FolderTreeModel::Item {
  // The node this item shows; for top-level items its number is the root.
  NodeRef ref;
  Item* parent = nullptr;
  // The item's position in parent->children, fixed at creation. It stays right because children
  // are only appended and the whole tree is replaced on a reset.
  int row = 0;
  bool fetched = false;
  bool subdirs = false;
  // Held through unique_ptr so that Item addresses stay stable when the vector grows; the internal
  // pointers of QModelIndex rely on that.
  std::vector<std::unique_ptr<Item>> children;
};

FolderTreeModel::FolderTreeModel(ResultSet& results, int32_t mode, ListenerId listener,
                                 QObject* parent)
    : QAbstractItemModel(parent),
      results_(results),
      mode_(mode),
      listener_(listener),
      root_(std::make_unique<Item>()) {
  // The root counts as filled so fetchMore never queries for it; its children come from the
  // rebuild methods.
  root_->fetched = true;
}

FolderTreeModel::~FolderTreeModel() = default;

FolderTreeModel::Item* FolderTreeModel::ItemOf(const QModelIndex& index) const {
  // An invalid index stands for the invisible root.
  return index.isValid() ? static_cast<Item*>(index.internalPointer()) : root_.get();
}

QModelIndex FolderTreeModel::IndexOf(const Item* item) const {
  if (!item || item == root_.get()) return {};
  // Uses the stored row, so the index matches the item's place under its parent.
  return createIndex(item->row, 0, const_cast<Item*>(item));
}

QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
  const Item* item = ItemOf(parent);
  if (column != 0 || row < 0 || static_cast<size_t>(row) >= item->children.size()) return {};
  return createIndex(row, 0, item->children[static_cast<size_t>(row)].get());
}

QModelIndex FolderTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  return IndexOf(ItemOf(child)->parent);
}

int FolderTreeModel::rowCount(const QModelIndex& parent) const {
  // Only column 0 has children.
  if (parent.column() > 0) return 0;
  return static_cast<int>(ItemOf(parent)->children.size());
}

int FolderTreeModel::columnCount(const QModelIndex&) const {
  return 1;
}

bool FolderTreeModel::hasChildren(const QModelIndex& parent) const {
  const Item* item = ItemOf(parent);
  // Before filling, the subdirs flag decides whether an expand mark shows; afterwards the real
  // children decide.
  return item->fetched ? !item->children.empty() : item->subdirs;
}

bool FolderTreeModel::canFetchMore(const QModelIndex& parent) const {
  const Item* item = ItemOf(parent);
  return !item->fetched && item->subdirs;
}

void FolderTreeModel::fetchMore(const QModelIndex& parent) {
  Item* item = ItemOf(parent);
  if (item->fetched) return;
  Fill(item, parent);
}

bool FolderTreeModel::Fetched(const QModelIndex& index) const {
  return ItemOf(index)->fetched;
}

NodeRef FolderTreeModel::RefAt(const QModelIndex& index) const {
  return ItemOf(index)->ref;
}

bool FolderTreeModel::HasSubdirs(NodeRef ref) const {
  // Asks for directories only; one such query is made for each item created.
  return !results_.Children(ref, true).empty();
}

std::unique_ptr<FolderTreeModel::Item> FolderTreeModel::MakeItem(NodeRef ref, Item* parent) {
  auto item = std::make_unique<Item>();
  item->ref = ref;
  item->parent = parent;
  // The row is the next free position, so the caller must append the item right afterwards.
  item->row = static_cast<int>(parent->children.size());
  item->subdirs = HasSubdirs(ref);
  return item;
}

void FolderTreeModel::Fill(Item* item, const QModelIndex& where) {
  // Set before the query so that an item without sub-directories is not queried again.
  item->fetched = true;
  const std::vector<uint32_t> dirs = results_.Children(item->ref, true);
  if (dirs.empty()) return;
  // Inserting from row 0 holds because Fill is only reached for unfilled items, which have no
  // children yet.
  beginInsertRows(where, 0, static_cast<int>(dirs.size()) - 1);
  for (uint32_t number : dirs)
    item->children.push_back(MakeItem({item->ref.slot_ref, number}, item));
  endInsertRows();
}

QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
  const Item* item = ItemOf(index);
  if (item == root_.get()) return {};
  // Other roles get no value, so no node lookup is made for them.
  if (role != Qt::DisplayRole && role != Qt::CheckStateRole && role != Qt::ToolTipRole) return {};
  const std::shared_ptr<FileNode> node = results_.GetNode(item->ref);
  if (!node) return {};
  if (role == Qt::CheckStateRole) return ToQtCheckState(node->GetCheckState());
  // Top-level items carry the slot label, which is the root's own name.
  const QString text =
      item->parent == root_.get() ? ToQString(node->name.value_or(u"")) : NameCellText(*node);
  return role == Qt::ToolTipRole ? PlainToolTip(text) : text;
}

bool FolderTreeModel::setData(const QModelIndex& index, const QVariant&, int role) {
  if (role != Qt::CheckStateRole || !index.isValid()) return false;
  const NodeRef ref = RefAt(index);
  if (!results_.ToggleCheck(ref, listener_)) return false;
  // The toggle reaches everything below and every ancestor.
  RedrawAll();
  emit checkToggled(ref);
  return true;
}

Qt::ItemFlags FolderTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

void FolderTreeModel::Rebuild() {
  beginResetModel();
  root_ = std::make_unique<Item>();
  root_->fetched = true;
  std::vector<NodeRef> tops;
  if (mode_ == kModePartitionTrees) {
    // Every slot from kCarvedSlot up to SlotCount becomes a candidate top-level item.
    for (uint32_t slot = ResultSet::kCarvedSlot; slot < results_.SlotCount(); ++slot)
      tops.push_back(NodeRef::Slot(slot, kRoot));
  } else if (mode_ >= kModeByType) {
    // In these modes the mode number itself is the view index of the single top item.
    tops.push_back(NodeRef::View(static_cast<uint32_t>(mode_), kRoot));
  } else {
    // Otherwise the top-level items are the slots that MatchingSlots reports.
    for (uint32_t slot : MatchingSlots(results_)) tops.push_back(NodeRef::Slot(slot, kRoot));
  }
  for (const NodeRef& ref : tops) {
    // A slot or view without a live root (classification off, an empty slot) is left out.
    if (!results_.Slot(ref.IsView() ? ref.ViewIndex() : ref.slot_ref)) continue;
    if (ref.IsView() && !results_.ClassificationOn()) continue;
    root_->children.push_back(MakeItem(ref, root_.get()));
  }
  endResetModel();
}

void FolderTreeModel::RebuildFromSlots(const std::vector<uint32_t>& matching) {
  beginResetModel();
  root_ = std::make_unique<Item>();
  root_->fetched = true;
  // Unlike Rebuild, these slots are added without checking for a live root.
  for (uint32_t slot : matching)
    root_->children.push_back(MakeItem(NodeRef::Slot(slot, kRoot), root_.get()));
  endResetModel();
}

FolderTreeModel::Item* FolderTreeModel::TopItem(NodeRef ref) const {
  for (const auto& item : root_->children)
    if (item->ref == ref) return item.get();
  return nullptr;
}

QModelIndex FolderTreeModel::AddSlot(uint32_t slot) {
  const NodeRef ref = NodeRef::Slot(slot, kRoot);
  // Adding a slot that is already shown only returns its index, so repeated calls add nothing.
  if (Item* existing = TopItem(ref)) return IndexOf(existing);
  // A slot without a live root is not added and gives an invalid index.
  if (!results_.Slot(slot)) return {};
  const int row = static_cast<int>(root_->children.size());
  beginInsertRows({}, row, row);
  root_->children.push_back(MakeItem(ref, root_.get()));
  endInsertRows();
  return index(row, 0);
}

void FolderTreeModel::AppendMissing(Item* item, const QModelIndex& where) {
  if (!item->fetched) {
    // An item that had nothing to expand may have gained sub-directories: fill it now, so
    // the expand mark appears with its rows.
    if (!item->subdirs && HasSubdirs(item->ref)) {
      item->subdirs = true;
      Fill(item, where);
    }
    return;
  }
  const std::vector<uint32_t> dirs = results_.Children(item->ref, true);
  std::vector<uint32_t> missing;
  for (uint32_t number : dirs) {
    // Each child is looked for by scanning the existing children, so the cost grows with the
    // product of the old and new counts.
    const bool known = std::any_of(item->children.begin(), item->children.end(),
                                   [&](const auto& c) { return c->ref.number == number; });
    if (!known) missing.push_back(number);
  }
  if (!missing.empty()) {
    const int first = static_cast<int>(item->children.size());
    beginInsertRows(where, first, first + static_cast<int>(missing.size()) - 1);
    for (uint32_t number : missing)
      item->children.push_back(MakeItem({item->ref.slot_ref, number}, item));
    endInsertRows();
  }
  // Recurses into every built child, including the ones just added; unfilled children only get the
  // sub-directory check above.
  for (const auto& child : item->children) AppendMissing(child.get(), IndexOf(child.get()));
}

void FolderTreeModel::RefreshTop(NodeRef top) {
  Item* item = TopItem(top);
  if (!item) {
    // A view whose root appeared only now (the first classified partition).
    if (top.IsView() && results_.ClassificationOn() && results_.Slot(top.ViewIndex())) {
      const int row = static_cast<int>(root_->children.size());
      beginInsertRows({}, row, row);
      root_->children.push_back(MakeItem(top, root_.get()));
      endInsertRows();
    }
    return;
  }
  AppendMissing(item, IndexOf(item));
  // After appending, the whole built subtree is redrawn, since names and check states below may
  // have changed.
  RedrawBelow(item, IndexOf(item));
}

FolderTreeModel::Item* FolderTreeModel::Find(Item* item, NodeRef ref, int depth) {
  if (item->ref == ref && item != root_.get()) return item;
  // The search stops at the depth limit and at items known to have no sub-directories.
  if (depth <= 0 || (!item->fetched && !item->subdirs)) return nullptr;
  // Searching fills unfilled items along the way, which inserts rows as a side effect.
  if (!item->fetched) Fill(item, IndexOf(item));
  for (const auto& child : item->children)
    if (Item* found = Find(child.get(), ref, depth - 1)) return found;
  return nullptr;
}

QModelIndex FolderTreeModel::Reveal(NodeRef ref) {
  if (ref.IsView()) {
    // View folders are few and shallow (category/type, year/month/day): search them.
    for (const auto& top : root_->children) {
      // Only the tops whose slot_ref matches the ref's are searched, four levels deep.
      if (top->ref.slot_ref != ref.slot_ref) continue;
      if (Item* found = Find(top.get(), ref, 4)) return IndexOf(found);
    }
    return {};
  }
  // The chain is walked from its end: the last entry names the top-level item and the first is the
  // node itself, so {12, 5, root} visits root, then 5, then 12.
  std::vector<uint32_t> chain = results_.PathTo(ref.slot_ref, ref.number);
  if (chain.empty()) return {};
  Item* at = TopItem(NodeRef::Slot(ref.slot_ref, chain.back()));
  // An empty chain or a top that is not shown gives an invalid index.
  if (!at) return {};
  for (auto step = chain.rbegin() + 1; step != chain.rend(); ++step) {
    if (!at->fetched) Fill(at, IndexOf(at));
    Item* next = nullptr;
    for (const auto& child : at->children)
      if (child->ref.number == *step) next = child.get();
    // A step that is missing from the filled children ends the search with an invalid index.
    if (!next) return {};
    at = next;
  }
  return IndexOf(at);
}

void FolderTreeModel::RedrawBelow(Item* item, const QModelIndex& where) {
  // The item itself is redrawn on its own; the root has no row to redraw.
  if (item != root_.get()) emit dataChanged(where, where, {Qt::DisplayRole, Qt::CheckStateRole});
  // One signal per filled level rather than one per item.
  std::vector<Item*> stack{item};
  while (!stack.empty()) {
    Item* at = stack.back();
    stack.pop_back();
    if (at->children.empty()) continue;
    const QModelIndex parent = IndexOf(at);
    emit dataChanged(index(0, 0, parent),
                     index(static_cast<int>(at->children.size()) - 1, 0, parent),
                     {Qt::DisplayRole, Qt::CheckStateRole});
    for (const auto& child : at->children) stack.push_back(child.get());
  }
}

void FolderTreeModel::RedrawAll() {
  RedrawBelow(root_.get(), {});
}

void FolderTreeModel::RedrawTop() {
  if (root_->children.empty()) return;
  // Only the top-level rows are redrawn, not their descendants.
  emit dataChanged(index(0, 0), index(static_cast<int>(root_->children.size()) - 1, 0),
                   {Qt::DisplayRole, Qt::CheckStateRole});
}

void FolderTreeModel::Redraw(NodeRef ref) {
  // Walks every built item, since refs are not indexed anywhere; parts not yet filled are not
  // searched.
  std::vector<Item*> stack{root_.get()};
  while (!stack.empty()) {
    Item* item = stack.back();
    stack.pop_back();
    if (item != root_.get() && item->ref == ref) {
      const QModelIndex at = IndexOf(item);
      emit dataChanged(at, at, {Qt::DisplayRole});
    }
    for (const auto& child : item->children) stack.push_back(child.get());
  }
}

FolderTreeView::FolderTreeView(QWidget* parent) : QTreeView(parent) {
  setHeaderHidden(true);
  setItemDelegate(new CheckDelegate(this));
  setEditTriggers(NoEditTriggers);
  setSelectionMode(SingleSelection);
  setUniformRowHeights(true);
  // Sizing the column to its contents without stretching it lets long names widen the column
  // instead of being cut, so the view can scroll sideways.
  header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  header()->setStretchLastSection(false);
}

QRect FolderTreeView::CheckRect(const QModelIndex& index) const {
  QStyleOptionViewItem option;
  // The option is set up as the view would set it for painting, so the rect matches what the
  // delegate draws.
  initViewItemOption(&option);
  option.rect = visualRect(index);
  return static_cast<CheckDelegate*>(itemDelegate())->CheckRect(option, index);
}

void FolderTreeView::contextMenuEvent(QContextMenuEvent* event) {
  // Beside the items there is nothing to act on, so no menu.
  const QModelIndex at = indexAt(event->pos());
  if (!at.isValid()) return;
  emit itemMenuRequested(at, event->globalPos());
}

}  // namespace salvor::gui
