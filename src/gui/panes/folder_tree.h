// The folder tree of a result pane: the slots (or the pane's view) at the top and, below
// them, only directories that have children, filled as they are expanded.
#pragma once

#include <QAbstractItemModel>
#include <QTreeView>
#include <memory>
#include <optional>
#include <vector>

#include "results/result_set.h"

namespace salvor::gui {

class FolderTreeModel : public QAbstractItemModel {
  Q_OBJECT

 public:
  FolderTreeModel(ResultSet& results, int32_t mode, ListenerId listener, QObject* parent = nullptr);
  ~FolderTreeModel() override;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  NodeRef RefAt(const QModelIndex& index) const;
  // Whether the item's children have been filled (tests and the refresh).
  bool Fetched(const QModelIndex& index) const;

  // Every item goes; the top level is made again for the pane's mode.
  void Rebuild();
  // The filter pane: one top-level item per slot holding matches.
  void RebuildFromSlots(const std::vector<uint32_t>& matching);
  // A new slot's top-level item (path pane); its index, or invalid when it is not shown.
  QModelIndex AddSlot(uint32_t slot);
  // Appends the sub-directories a top-level item does not have yet, at every filled level,
  // and redraws its label.
  void RefreshTop(NodeRef top);
  // The item of a directory, filling its ancestors on the way; invalid when not in the tree.
  QModelIndex Reveal(NodeRef ref);
  // Check marks and labels of every item, or of the top-level items only.
  void RedrawAll();
  void RedrawTop();
  void Redraw(NodeRef ref);

 signals:
  // The user toggled an item's check mark (already applied to the result set).
  void checkToggled(NodeRef ref);

 private:
  struct Item;
  Item* ItemOf(const QModelIndex& index) const;
  QModelIndex IndexOf(const Item* item) const;
  Item* TopItem(NodeRef ref) const;
  std::unique_ptr<Item> MakeItem(NodeRef ref, Item* parent);
  bool HasSubdirs(NodeRef ref) const;
  void Fill(Item* item, const QModelIndex& where);
  void AppendMissing(Item* item, const QModelIndex& where);
  void RedrawBelow(Item* item, const QModelIndex& where);
  Item* Find(Item* item, NodeRef ref, int depth);

  ResultSet& results_;
  int32_t mode_;
  ListenerId listener_;
  std::unique_ptr<Item> root_;
};

// The tree control: a click on an item's check mark toggles it through the delegate's
// own check rectangle; a right click on an item offers "Recover" and "Rename".
class FolderTreeView : public QTreeView {
  Q_OBJECT

 public:
  explicit FolderTreeView(QWidget* parent = nullptr);
  // The check mark of an item as the delegate lays it out, in viewport coordinates.
  QRect CheckRect(const QModelIndex& index) const;

 signals:
  void itemMenuRequested(const QModelIndex& index, const QPoint& globalPos);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace salvor::gui
