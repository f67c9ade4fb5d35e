// The two result lists: the file list (four columns) and the thumbnail list (a picture
// per entry). Both show a DirectoryModel and report clicks, double-clicks and right
// clicks to their pane.
#pragma once

#include <QListView>
#include <QStyledItemDelegate>
#include <QTableView>

#include "gui/panes/directory_model.h"
#include "gui/panes/pane_common.h"

namespace salvor::gui {

class FileListView : public QTableView {
  Q_OBJECT

 public:
  explicit FileListView(QWidget* parent = nullptr);
  void setModel(QAbstractItemModel* model) override;
  // The check box of a row as the delegate lays it out and hits it, in viewport coordinates.
  QRect CheckRect(int row) const;

 signals:
  // A right click: the row under the cursor, or -1 below the last row.
  void menuRequested(int row, const QPoint& globalPos);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
};

// Cells of 120 x 145 pixels (a framed picture area and a label strip with the check
// mark) on a grid of 126 x 170.
class ThumbnailDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int kCellWidth = 120;
  static constexpr int kPictureHeight = 120;
  static constexpr int kLabelHeight = 25;
  static constexpr int kGridWidth = 126;
  static constexpr int kGridHeight = 170;

  ThumbnailDelegate(DirectoryModel& model, IconCache& icons, QObject* parent = nullptr);
  void SetRequester(ThumbnailRequester requester) { requester_ = std::move(requester); }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  // The cell inside an item rectangle, and the check mark's hit square inside a cell.
  static QRect CellRect(const QRect& itemRect);
  static QRect CheckHitRect(const QRect& cell);

 private:
  void PaintPicture(QPainter* painter, const QRect& area, const FileNode& node, NodeRef ref) const;

  DirectoryModel& model_;
  IconCache& icons_;
  ThumbnailRequester requester_;
};

class ThumbnailView : public QListView {
  Q_OBJECT

 public:
  ThumbnailView(DirectoryModel& model, IconCache& icons, QWidget* parent = nullptr);
  ThumbnailDelegate& Delegate() { return *delegate_; }
  // Cells per row and rows per page as the view's size gives them; never below one.
  int Columns() const;
  int RowsPerPage() const;
  // The check mark's hit square of a row, in viewport coordinates.
  QRect CheckRect(int row) const;
  // Redraws a row when it lies in the visible range.
  void RedrawRow(int row);

 signals:
  void menuRequested(int row, const QPoint& globalPos);

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  ThumbnailDelegate* delegate_;
};

}  // namespace salvor::gui
