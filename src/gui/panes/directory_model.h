// The rows of a result list: the children of the shown directory in display order. The
// file list and the thumbnail list each hold one.
#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <memory>
#include <optional>
#include <vector>

#include "gui/panes/pane_common.h"
#include "results/result_set.h"

namespace salvor::gui {

class DirectoryModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum class Layout {
    Details,     // four columns; sorted by name at fill below kSortAtFillLimit rows
    Thumbnails,  // one column; always sorted by name
  };
  enum Column { kName = 0, kSize = 1, kCreated = 2, kModified = 3 };
  // Directories with this many entries or more keep the order of their child list.
  static constexpr size_t kSortAtFillLimit = 10'000;
  // From this many entries on, sorting first warns that it takes a while.
  static constexpr size_t kSlowSortRows = 110'000;

  DirectoryModel(ResultSet& results, IconCache& icons, Layout layout, ListenerId listener,
                 QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Fills the rows with the directory's children; the sort column is reset.
  void Show(NodeRef dir);
  void Clear();
  // Appends the children not listed yet, in child order; rows already shown stay put.
  void Refresh();
  // A column click: the sort column again reverses the direction, another starts ascending.
  void SortByColumn(int column);

  std::optional<NodeRef> ShownDirectory() const { return dir_; }
  NodeRef RefAt(int row) const;
  std::shared_ptr<FileNode> NodeAt(int row) const;
  // The row that lists node `number` of the shown directory, or -1.
  int RowOf(uint32_t number) const;
  int SortColumn() const { return sort_column_; }
  bool SortAscending() const { return ascending_; }
  const std::vector<uint32_t>& Rows() const { return rows_; }

 signals:
  // The user toggled a row's check mark (already applied to the result set).
  void checkToggled(NodeRef ref);

 private:
  void Sort(int column, bool ascending);
  void Reindex();

  ResultSet& results_;
  IconCache& icons_;
  Layout layout_;
  ListenerId listener_;
  std::optional<NodeRef> dir_;
  std::vector<uint32_t> rows_;
  QHash<uint32_t, int> row_of_;
  int sort_column_ = -1;
  bool ascending_ = true;
};

}  // namespace salvor::gui
