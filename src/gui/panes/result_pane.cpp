/*
 * One result pane: a folder tree beside a stack holding the file list and the thumbnail list, of
 * which only one is visible. The pane registers a listener id with the result set and applies its
 * notifications through the On* methods, which open directories, redraw or rebuild. User actions
 * report back through NotifyDirectoryOpened, RenameNode and the pane's signals. shown_ is the
 * directory the pane shows; the hidden list's model may lag behind it until SetListStyle switches
 * to it. following_ is set around every change the pane makes to the tree, so that OnTreeSelected
 * ignores the resulting selection changes.
 */
#include "gui/panes/result_pane.h"

#include <QHBoxLayout>
#include <QInputDialog>
#include <QMenu>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>

#include "base/config.h"
#include "base/texts.h"
#include "gui/panes/directory_model.h"
#include "gui/panes/folder_tree.h"
#include "gui/panes/list_views.h"
#include "results/file_filter.h"
#include "results/node_table.h"

namespace salvor::gui {

namespace {
constexpr uint32_t kRoot = NodeTable::kRoot;
constexpr int kTreeWidth = 330;

QString Text(std::u16string_view key) {
  return ToQString(GetText(key));
}
}  // namespace

ResultPane::ResultPane(ResultSet& results, int32_t mode, QWidget* parent)
    : QWidget(parent),
      results_(results),
      mode_(mode),
      listener_(reinterpret_cast<uintptr_t>(this)) {
  // The MP4/MOV fragment edition lists its rebuilt clips by name, not by picture.
  if (SettingValue(u"MovFragRecovery") == u"1") style_ = ListStyle::Details;

  tree_model_ = new FolderTreeModel(results_, mode_, listener_, this);
  tree_ = new FolderTreeView(this);
  tree_->setModel(tree_model_);

  // Two models of one result set, one per layout, sharing the icon cache and the pane's listener
  // id.
  list_model_ =
      new DirectoryModel(results_, icons_, DirectoryModel::Layout::Details, listener_, this);
  file_list_ = new FileListView(this);
  file_list_->setModel(list_model_);
  thumb_model_ =
      new DirectoryModel(results_, icons_, DirectoryModel::Layout::Thumbnails, listener_, this);
  thumbnails_ = new ThumbnailView(*thumb_model_, icons_, this);

  lists_ = new QStackedWidget(this);
  lists_->addWidget(file_list_);
  lists_->addWidget(thumbnails_);
  // The cast gives both branches of the conditional one pointer type.
  lists_->setCurrentWidget(style_ == ListStyle::Details ? static_cast<QWidget*>(file_list_)
                                                        : thumbnails_);

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->addWidget(tree_);
  splitter_->addWidget(lists_);
  // Extra width goes to the lists; the tree starts at 330 pixels and neither side can be
  // collapsed.
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({kTreeWidth, 600});
  splitter_->setChildrenCollapsible(false);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(5, 5, 5, 5);
  layout->addWidget(splitter_);

  // Selection, not the current item: the view makes an item current on its own when it
  // first gets the focus, which is not the user opening anything.
  connect(tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected) {
            // Only the first selected index counts; a cleared selection arrives with no selected
            // indexes and is ignored.
            if (!selected.indexes().isEmpty()) OnTreeSelected(selected.indexes().first());
          });
  connect(tree_, &FolderTreeView::itemMenuRequested, this,
          [this](const QModelIndex& index, const QPoint& at) { OpenTreeMenu(index, at); });
  // A check toggle in any of the three models leads to the same full redraw.
  connect(tree_model_, &FolderTreeModel::checkToggled, this, [this] { OnChecksToggled(); });
  connect(list_model_, &DirectoryModel::checkToggled, this, [this] { OnChecksToggled(); });
  connect(thumb_model_, &DirectoryModel::checkToggled, this, [this] { OnChecksToggled(); });
  connect(file_list_, &QAbstractItemView::doubleClicked, this,
          [this](const QModelIndex& index) { OnListActivated(list_model_, index.row()); });
  connect(thumbnails_, &QAbstractItemView::doubleClicked, this,
          [this](const QModelIndex& index) { OnListActivated(thumb_model_, index.row()); });
  connect(file_list_, &FileListView::menuRequested, this,
          [this](int row, const QPoint& at) { OpenListMenu(list_model_, row, at, false); });
  connect(thumbnails_, &ThumbnailView::menuRequested, this,
          [this](int row, const QPoint& at) { OpenListMenu(thumb_model_, row, at, true); });

  results_.Register(listener_);
  // A pane made after results exist starts with them.
  ResetTree();
}

ResultPane::~ResultPane() {
  // The id given to Register is removed when the pane is destroyed.
  results_.Unregister(listener_);
}

void ResultPane::SetListStyle(ListStyle style) {
  style_ = style;
  DirectoryModel* model = style == ListStyle::Details ? list_model_ : thumb_model_;
  // The list that was hidden catches up with the directory the pane shows.
  if (shown_ && model->ShownDirectory() != shown_) model->Show(*shown_);
  lists_->setCurrentWidget(style == ListStyle::Details ? static_cast<QWidget*>(file_list_)
                                                       : thumbnails_);
}

void ResultPane::SetControlsEnabled(bool enabled) {
  setEnabled(enabled);
}

void ResultPane::SetThumbnailRequester(ThumbnailRequester requester) {
  // A copy is kept in the pane before the original is moved into the thumbnail delegate.
  requester_ = requester;
  thumbnails_->Delegate().SetRequester(std::move(requester));
}

std::optional<NodeRef> ResultPane::ShownDirectory() const {
  return shown_;
}

std::optional<NodeRef> ResultPane::ShownIn(const DirectoryModel* model) const {
  // The model's own directory, which for the hidden list can differ from shown_.
  return model->ShownDirectory();
}

bool ResultPane::Accepts(NodeRef dir) const {
  // A directory already shown is refused.
  if (shown_ && *shown_ == dir) return false;
  // A pane with a negative mode takes any non-view directory, but only while the result set's
  // display mode equals that mode. A pane with mode m takes only refs whose slot_ref is kViewRef +
  // m.
  if (mode_ < 0) return !dir.IsView() && results_.GetDisplayMode() == mode_;
  return dir.slot_ref == NodeRef::kViewRef + static_cast<uint32_t>(mode_);
}

void ResultPane::ShowInLists(NodeRef dir) {
  shown_ = dir;
  // Both lists drop their selection, so no row of the previous directory stays selected in the
  // hidden list.
  file_list_->clearSelection();
  thumbnails_->clearSelection();
  // Only the visible list is filled now; the other one when it is switched to.
  if (style_ == ListStyle::Details) {
    list_model_->Show(dir);
    file_list_->scrollToTop();
  } else {
    thumb_model_->Show(dir);
    thumbnails_->scrollToTop();
  }
}

void ResultPane::ClearLists() {
  shown_.reset();
  list_model_->Clear();
  thumb_model_->Clear();
}

void ResultPane::SelectInTree(NodeRef dir) {
  // Reveal fills the ancestors in the model; the loop then expands them in the view from the
  // nearest one up.
  const QModelIndex at = tree_model_->Reveal(dir);
  // Set before the selection changes, so OnTreeSelected does not open the directory a second time.
  following_ = true;
  if (at.isValid()) {
    for (QModelIndex up = at.parent(); up.isValid(); up = up.parent()) tree_->expand(up);
    tree_->setCurrentIndex(at);
    tree_->scrollTo(at);
  } else {
    // A directory that is not in the tree leaves no stale item highlighted.
    tree_->selectionModel()->clearSelection();
  }
  following_ = false;
}

void ResultPane::ExpandTopLevel() {
  for (int row = 0; row < tree_model_->rowCount(); ++row) tree_->expand(tree_model_->index(row, 0));
}

void ResultPane::ResetTree() {
  // The rebuild's selection changes are ignored; the top level is expanded only after following_
  // is cleared.
  following_ = true;
  tree_model_->Rebuild();
  following_ = false;
  ExpandTopLevel();
}

void ResultPane::OpenDirectory(NodeRef dir) {
  // The lists go first, so that shown_ already equals dir when the tree selects it. The result set
  // is then told with this pane's own id.
  ShowInLists(dir);
  SelectInTree(dir);
  results_.NotifyDirectoryOpened(dir, listener_);
}

void ResultPane::OnTreeSelected(const QModelIndex& current) {
  // Ignores changes made by the pane itself, invalid indexes, and the directory already shown.
  if (following_ || !current.isValid()) return;
  const NodeRef dir = tree_model_->RefAt(current);
  if (shown_ && *shown_ == dir) return;
  ShowInLists(dir);
  results_.NotifyDirectoryOpened(dir, listener_);
}

void ResultPane::OnListActivated(DirectoryModel* model, int row) {
  const std::shared_ptr<FileNode> node = model->NodeAt(row);
  // A row without a node does nothing.
  if (!node) return;
  const NodeRef ref = model->RefAt(row);
  if (node->IsDir())
    OpenDirectory(ref);
  else
    emit previewRequested(ref);
}

void ResultPane::RedrawLists() {
  file_list_->viewport()->update();
  thumbnails_->viewport()->update();
}

void ResultPane::OnChecksToggled() {
  // A toggle reaches the nodes below and above the one clicked: every control redraws.
  tree_model_->RedrawAll();
  RedrawLists();
  emit checksChanged();
}

void ResultPane::OpenListMenu(DirectoryModel* model, int row, const QPoint& globalPos,
                              bool thumbnails) {
  // Without a node under the cursor, item stays empty and each command shows its right-click
  // notice instead.
  std::optional<NodeRef> item;
  bool directory = false;
  if (row >= 0) {
    if (const std::shared_ptr<FileNode> node = model->NodeAt(row)) {
      item = model->RefAt(row);
      directory = node->IsDir();
    }
  }
  QMenu menu(this);
  QStyle* look = style();
  // Each action captures the item by value, so the command runs on the entry that was under the
  // cursor when the menu opened.
  auto add = [&](QStyle::StandardPixmap icon, std::u16string_view key, Command command) {
    QAction* action = menu.addAction(look->standardIcon(icon), Text(key));
    connect(action, &QAction::triggered, this,
            [this, command, item] { RunCommand(command, item); });
  };
  if (thumbnails)
    add(QStyle::SP_FileDialogDetailedView, u"ShowDetail", Command::SwitchStyle);
  else
    add(QStyle::SP_FileDialogContentsView, u"ShowIcon", Command::SwitchStyle);
  add(QStyle::SP_DialogSaveButton, u"Recover", Command::Recover);
  add(QStyle::SP_DialogOpenButton, u"Open", Command::Open);
  // Preview is left out only for a directory; with no item it stays and leads to the preview
  // notice.
  if (!directory) add(QStyle::SP_FileDialogInfoView, u"Preview", Command::Preview);
  add(QStyle::SP_FileDialogListView, u"Rename", Command::Rename);
  // exec blocks until the menu closes, and a triggered action runs RunCommand before it returns.
  menu.exec(globalPos);
}

void ResultPane::OpenTreeMenu(const QModelIndex& index, const QPoint& globalPos) {
  const NodeRef item = tree_model_->RefAt(index);
  QMenu menu(this);
  QAction* recover =
      menu.addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), Text(u"Recover"));
  QAction* rename =
      menu.addAction(style()->standardIcon(QStyle::SP_FileDialogListView), Text(u"Rename"));
  connect(recover, &QAction::triggered, this, [this, item] { RunCommand(Command::Recover, item); });
  connect(rename, &QAction::triggered, this, [this, item] { RunCommand(Command::Rename, item); });
  menu.exec(globalPos);
}

void ResultPane::RunCommand(Command command, std::optional<NodeRef> item) {
  // The node is fetched again from the result set, so an item whose node is gone is treated like
  // no item.
  std::shared_ptr<FileNode> node = item ? results_.GetNode(*item) : nullptr;
  switch (command) {
    case Command::SwitchStyle:
      emit listStyleRequested(style_ == ListStyle::Details ? ListStyle::Thumbnails
                                                           : ListStyle::Details);
      return;
    case Command::Recover:
      if (!node) return ShowNotice(Text(u"RightClickToRecover"));
      emit recoverRequested(*item);
      return;
    case Command::Open:
      if (!node) return ShowNotice(Text(u"RightClickToOpen"));
      // A directory opens inside this pane; only files are passed on through openRequested.
      if (node->IsDir()) return OpenDirectory(*item);
      emit openRequested(*item);
      return;
    case Command::Preview:
      if (!node) return ShowNotice(Text(u"RightClickToPreview"));
      emit previewRequested(*item);
      return;
    case Command::Rename: {
      if (!node) return ShowNotice(Text(u"RightClickToRename"));
      QInputDialog dialog(this);
      dialog.setObjectName(QStringLiteral("RenameDialog"));
      dialog.setWindowTitle(Text(u"Rename"));
      dialog.setLabelText(Text(u"FileBigName") + QStringLiteral(": "));
      dialog.setTextValue(ToQString(node->name.value_or(u"")));
      // A cancelled dialog changes nothing and shows no notice.
      if (dialog.exec() != QDialog::Accepted) return;
      // On success only this pane redraws here; the notice is shown either way.
      const bool renamed = results_.RenameNode(*item, FromQString(dialog.textValue()), listener_);
      if (renamed) {
        tree_model_->Redraw(*item);
        RedrawLists();
      }
      ShowNotice(Text(renamed ? u"RenameOK" : u"RenameFailed"));
      return;
    }
  }
}

void ResultPane::OnDirectoryOpened(NodeRef dir) {
  // Another pane's open is followed only when Accepts allows it, and then without notifying again.
  if (!Accepts(dir)) return;
  ShowInLists(dir);
  SelectInTree(dir);
}

void ResultPane::OnCheckChanged(NodeRef node) {
  // The lists redraw only when the shown directory lies in the changed node's slot; the tree
  // always redraws.
  if (shown_ && shown_->slot_ref == node.slot_ref) RedrawLists();
  tree_model_->RedrawAll();
}

void ResultPane::OnResultsRebuilt(uint32_t slot) {
  ResetTree();
  // A view pane goes back to its view's root. A partition-tree pane shows the slot's root when
  // that slot exists and is at least the carved slot. Every other case empties the lists.
  if (mode_ >= 0) {
    ShowInLists(NodeRef::View(static_cast<uint32_t>(mode_), kRoot));
  } else if (mode_ == kModePartitionTrees && results_.Slot(slot) &&
             slot >= ResultSet::kCarvedSlot) {
    ShowInLists(NodeRef::Slot(slot, kRoot));
  } else {
    ClearLists();
  }
}

void ResultPane::OnDisplayModeChanged(int32_t mode) {
  if (mode != mode_) return;
  RedrawLists();
  // Only a pane whose mode matches redraws, and in the tree only the top-level items.
  tree_model_->RedrawTop();
}

void ResultPane::OnFilterReady(uint32_t lastSlot) {
  if (mode_ != kModeFilterResults) return;
  following_ = true;
  // The rebuild and the selection of the last top-level row both happen under following_. The
  // lists are then shown directly with lastSlot's root, so nothing is sent back to the result set.
  tree_model_->RebuildFromSlots(MatchingSlots(results_));
  following_ = false;
  ExpandTopLevel();
  const int last = tree_model_->rowCount() - 1;
  if (last >= 0) {
    following_ = true;
    tree_->setCurrentIndex(tree_model_->index(last, 0));
    following_ = false;
  }
  ShowInLists(NodeRef::Slot(lastSlot, kRoot));
}

void ResultPane::OnSlotAdded(uint32_t slot) {
  // Slot 3 is made afresh only when the whole set is reset: every old item is gone.
  if (slot == ResultSet::kCarvedSlot) {
    ResetTree();
    ClearLists();
    return;
  }
  if (mode_ == kModePartitionTrees) {
    // A partition-tree pane adds the slot's item and expands it when it is shown. A view pane
    // reloads both lists and appends the view's new sub-directories.
    const QModelIndex added = tree_model_->AddSlot(slot);
    if (added.isValid()) tree_->expand(added);
  } else if (mode_ >= 0) {
    list_model_->Refresh();
    thumb_model_->Refresh();
    tree_model_->RefreshTop(NodeRef::View(static_cast<uint32_t>(mode_), kRoot));
    ExpandTopLevel();
  }
}

void ResultPane::OnCarvedFileAdded() {
  if (mode_ != kModePartitionTrees) return;
  // Both lists reload only when the shown directory is in the carved slot; the carved slot's tree
  // item always gets its new sub-directories.
  if (shown_ && shown_->slot_ref == ResultSet::kCarvedSlot) {
    list_model_->Refresh();
    thumb_model_->Refresh();
  }
  tree_model_->RefreshTop(NodeRef::Slot(ResultSet::kCarvedSlot, kRoot));
}

void ResultPane::OnNodeRenamed(NodeRef node) {
  RedrawLists();
  tree_model_->Redraw(node);
}

void ResultPane::OnThumbnailReady(NodeRef node) {
  if (!shown_) return;
  // For a view, the whole thumbnail viewport is repainted. Otherwise only the row holding that
  // node number is repainted, when the shown directory is in the node's slot; a negative row is
  // ignored by RedrawRow.
  if (shown_->IsView())
    thumbnails_->viewport()->update();
  else if (shown_->slot_ref == node.slot_ref)
    thumbnails_->RedrawRow(thumb_model_->RowOf(node.number));
}

}  // namespace salvor::gui
