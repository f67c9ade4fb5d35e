/*
 * Adapts one shown directory of the result set to Qt's table interface, either as the four-column
 * file list or as the one-column thumbnail list. rows_ holds the children's node numbers in
 * display order, and row_of_ maps each number back to its row. Every path that changes rows_
 * either rebuilds row_of_ through Reindex or inserts matching entries, so the two must always
 * change together. Show and Clear replace everything under a model reset, Refresh only appends,
 * and SortByColumn reorders under a reset. A check toggle goes to the result set first and is then
 * announced through dataChanged and checkToggled.
 */
#include "gui/panes/directory_model.h"

#include <QApplication>
#include <unordered_map>

#include "base/format.h"
#include "base/texts.h"
#include "results/listing_order.h"

namespace salvor::gui {

DirectoryModel::DirectoryModel(ResultSet& results, IconCache& icons, Layout layout,
                               ListenerId listener, QObject* parent)
    : QAbstractTableModel(parent),
      results_(results),
      icons_(icons),
      layout_(layout),
      listener_(listener) {}

int DirectoryModel::rowCount(const QModelIndex& parent) const {
  // A flat table: only the invisible root has rows.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int DirectoryModel::columnCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  // The thumbnail layout exposes only the name column.
  return layout_ == Layout::Details ? 4 : 1;
}

NodeRef DirectoryModel::RefAt(int row) const {
  // When no directory is shown or the row is out of range, the result is a default NodeRef rather
  // than a failure; NodeAt below keeps the same guard.
  if (!dir_ || row < 0 || static_cast<size_t>(row) >= rows_.size()) return {};
  return {dir_->slot_ref, rows_[static_cast<size_t>(row)]};
}

std::shared_ptr<FileNode> DirectoryModel::NodeAt(int row) const {
  if (!dir_ || row < 0 || static_cast<size_t>(row) >= rows_.size()) return nullptr;
  return results_.GetNode(RefAt(row));
}

int DirectoryModel::RowOf(uint32_t number) const {
  return row_of_.value(number, -1);
}

QVariant DirectoryModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const std::shared_ptr<FileNode> node = NodeAt(index.row());
  if (!node) return {};
  // In the thumbnail layout every index counts as the name column, so all the roles below answer
  // as the name cell does.
  const int column = layout_ == Layout::Details ? index.column() : kName;
  switch (role) {
    case Qt::DisplayRole:
      switch (column) {
        case kName:
          return layout_ == Layout::Details ? NameCellText(*node) : ThumbnailLabelText(*node);
        case kSize:
          return SizeCellText(node->size);
        case kCreated:
          return ToQString(FormatPackedTime(node->created));
        case kModified:
          return ToQString(FormatPackedTime(node->modified));
      }
      return {};
    case Qt::ToolTipRole:
      // The tooltip shows the bare name, or empty text when the node has none, rather than the
      // name cell's text.
      return column == kName ? PlainToolTip(ToQString(node->name.value_or(u""))) : QVariant();
    case Qt::DecorationRole:
      return column == kName ? icons_.ForNode(*node) : QVariant();
    case Qt::CheckStateRole:
      return column == kName ? ToQtCheckState(node->GetCheckState()) : QVariant();
    case Qt::TextAlignmentRole:
      if (column == kSize) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      return {};
  }
  return {};
}

// The value is ignored: any check-state edit toggles the node in the result set, tagged with this
// model's listener id. Only column 0 of the row is redrawn, since that is where the check box
// sits.
bool DirectoryModel::setData(const QModelIndex& index, const QVariant&, int role) {
  if (role != Qt::CheckStateRole || !index.isValid()) return false;
  const NodeRef ref = RefAt(index.row());
  if (!results_.ToggleCheck(ref, listener_)) return false;
  const QModelIndex first = this->index(index.row(), 0);
  emit dataChanged(first, first, {Qt::CheckStateRole});
  emit checkToggled(ref);
  return true;
}

Qt::ItemFlags DirectoryModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // In details only the name column carries a check box; in thumbnails the single cell does.
  if (layout_ == Layout::Thumbnails || index.column() == kName) flags |= Qt::ItemIsUserCheckable;
  return flags;
}

QVariant DirectoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static constexpr std::u16string_view kKeys[] = {u"Name", u"Size", u"CreateBigTime",
                                                  u"FixBigTime"};
  // Sections 0..3 line up with kName..kModified.
  if (section < 0 || section >= 4) return {};
  return ToQString(GetText(kKeys[section]));
}

void DirectoryModel::Reindex() {
  row_of_.clear();
  row_of_.reserve(static_cast<qsizetype>(rows_.size()));
  // row_of_ must be rebuilt after every reorder, because RowOf answers from it and not from rows_.
  for (size_t i = 0; i < rows_.size(); ++i) row_of_.insert(rows_[i], static_cast<int>(i));
}

void DirectoryModel::Show(NodeRef dir) {
  beginResetModel();
  dir_ = dir;
  rows_ = results_.Children(dir, false);
  // sort_column_ stays -1 even after the name sort below, so the first click on Name sorts
  // ascending instead of reversing.
  sort_column_ = -1;
  ascending_ = true;
  // For example, a details list with 9,999 children is sorted by name at once, while one with
  // 10,000 keeps the child-list order until a column is clicked.
  if (layout_ == Layout::Thumbnails || rows_.size() < kSortAtFillLimit) Sort(kName, true);
  Reindex();
  endResetModel();
}

void DirectoryModel::Clear() {
  beginResetModel();
  dir_.reset();
  rows_.clear();
  row_of_.clear();
  sort_column_ = -1;
  endResetModel();
}

void DirectoryModel::Refresh() {
  if (!dir_) return;
  const std::vector<uint32_t> children = results_.Children(*dir_, false);
  // Only growth is handled: if the child list is no longer than the rows already shown, nothing
  // changes. New rows go at the end whatever the current sort, and row_of_ is extended in step, so
  // no Reindex is needed.
  if (children.size() <= rows_.size()) return;
  std::vector<uint32_t> missing;
  for (uint32_t number : children)
    if (!row_of_.contains(number)) missing.push_back(number);
  if (missing.empty()) return;
  const int first = static_cast<int>(rows_.size());
  beginInsertRows({}, first, first + static_cast<int>(missing.size()) - 1);
  for (uint32_t number : missing) {
    row_of_.insert(number, static_cast<int>(rows_.size()));
    rows_.push_back(number);
  }
  endInsertRows();
}

void DirectoryModel::Sort(int column, bool ascending) {
  if (!dir_) return;
  // Resolve every row once, up front: the sort compares each node many times.
  std::unordered_map<uint32_t, std::shared_ptr<FileNode>> nodes;
  nodes.reserve(rows_.size());
  for (uint32_t number : rows_) nodes.emplace(number, results_.GetNode({dir_->slot_ref, number}));
  SortListing(rows_, static_cast<SortKey>(column), ascending,
              [&nodes](uint32_t number) -> const FileNode* {
                auto found = nodes.find(number);
                return found == nodes.end() ? nullptr : found->second.get();
              });
}

void DirectoryModel::SortByColumn(int column) {
  // Columns outside kName..kModified are ignored.
  if (!dir_ || column < kName || column > kModified) return;
  // Clicking the current sort column flips the direction; any other column starts ascending.
  const bool ascending = column == sort_column_ ? !ascending_ : true;
  const bool slow = rows_.size() >= kSlowSortRows;
  // The notice gets the row count in units of 10,000, rounded down, so 250,000 rows pass "25".
  if (slow) ShowNotice(FillText(u"WaitSortMinute", {QString::number(rows_.size() / 10'000)}));
  // Every row may move: a reset drops the selection along with the old order.
  beginResetModel();
  Sort(column, ascending);
  sort_column_ = column;
  ascending_ = ascending;
  Reindex();
  endResetModel();
  // The second notice follows the sort only when the first one was shown.
  if (slow) ShowNotice(ToQString(GetText(u"SortOK")));
}

}  // namespace salvor::gui
