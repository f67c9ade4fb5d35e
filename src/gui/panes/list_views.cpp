/*
 * A four-column file table and a wrapping thumbnail grid, both showing a DirectoryModel.
 * FileListView draws cells through a CheckDelegate at a fixed 25-pixel row height, and once a
 * DirectoryModel is set, a header click sorts that model and mirrors its order in the sort
 * indicator. ThumbnailDelegate paints each cell itself: a framed picture area, then a check box
 * and an elided label below it. It toggles the check when a left-button release or double-click
 * lands in the same square the view reports through CheckRect. Both views report a right click as
 * the row under the cursor, or -1.
 */
#include "gui/panes/list_views.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

namespace salvor::gui {

// ---- File list ------------------------------------------------------------------------

FileListView::FileListView(QWidget* parent) : QTableView(parent) {
  // The delegate is parented to the view, so it lives as long as the view; CheckRect below casts
  // itemDelegate() back to this type.
  setItemDelegate(new CheckDelegate(this));
  setSelectionBehavior(SelectRows);
  setSelectionMode(ExtendedSelection);
  setEditTriggers(NoEditTriggers);
  setShowGrid(true);
  setWordWrap(false);
  setIconSize(QSize(16, 16));
  verticalHeader()->hide();
  // A fixed resize mode with one default size gives every row the same 25-pixel height.
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(25);
  horizontalHeader()->setSectionsClickable(true);
  horizontalHeader()->setHighlightSections(false);
  // The indicator stays hidden until the model reports a sort column.
  horizontalHeader()->setSortIndicatorShown(false);
  horizontalHeader()->setStretchLastSection(false);
}

void FileListView::setModel(QAbstractItemModel* model) {
  QTableView::setModel(model);
  // The widths go to columns 0 to 3 in order each time a model is set, whatever the model's type.
  static constexpr int kWidths[] = {280, 100, 160, 160};
  for (int column = 0; column < 4; ++column) setColumnWidth(column, kWidths[column]);
  // Any other model keeps the widths but gets no header sorting.
  auto* listing = qobject_cast<DirectoryModel*>(model);
  if (!listing) return;
  connect(horizontalHeader(), &QHeaderView::sectionClicked, this, [this, listing](int column) {
    listing->SortByColumn(column);
    // If the model still has no sort column after the click, the indicator is left as it was.
    if (listing->SortColumn() < 0) return;
    horizontalHeader()->setSortIndicatorShown(true);
    horizontalHeader()->setSortIndicator(
        listing->SortColumn(), listing->SortAscending() ? Qt::AscendingOrder : Qt::DescendingOrder);
  });
  // A newly shown directory starts without a sort column.
  connect(listing, &QAbstractItemModel::modelReset, this, [this, listing] {
    if (listing->SortColumn() < 0) horizontalHeader()->setSortIndicatorShown(false);
  });
}

// Builds the option the way the view does for painting, with the name cell's visual rectangle, so
// the rectangle matches the one the delegate draws and hits.
QRect FileListView::CheckRect(int row) const {
  const QModelIndex index = model()->index(row, DirectoryModel::kName);
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.rect = visualRect(index);
  return static_cast<CheckDelegate*>(itemDelegate())->CheckRect(option, index);
}

void FileListView::contextMenuEvent(QContextMenuEvent* event) {
  // A click below the last row gives an invalid index and is reported as row -1.
  const QModelIndex at = indexAt(event->pos());
  emit menuRequested(at.isValid() ? at.row() : -1, event->globalPos());
}

// ---- Thumbnail cells ------------------------------------------------------------------

ThumbnailDelegate::ThumbnailDelegate(DirectoryModel& model, IconCache& icons, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), icons_(icons) {}

// Centres a 120-pixel cell horizontally in the item rectangle. With a 126-pixel grid slot the
// offset is (126 - 120) / 2 = 3. A rectangle narrower than 120 gives no negative offset, because
// of the max with zero.
QRect ThumbnailDelegate::CellRect(const QRect& itemRect) {
  const int x = itemRect.x() + std::max(0, (itemRect.width() - kCellWidth) / 2);
  return QRect(x, itemRect.y(), kCellWidth, kPictureHeight + kLabelHeight);
}

// The cell's check box is drawn 16 x 16 at x + 4 and y + 120 + (25 - 16) / 2 = y + 124. This 20 x
// 20 square at x + 2, y + 123 covers it, with 2 pixels on each side, 1 above and 3 below.
QRect ThumbnailDelegate::CheckHitRect(const QRect& cell) {
  return QRect(cell.x() + 2, cell.y() + 123, 20, 20);
}

// Both arguments are ignored: every cell is 120 x (120 + 25) = 120 x 145.
QSize ThumbnailDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  return QSize(kCellWidth, kPictureHeight + kLabelHeight);
}

// The first available choice is painted: the decoded picture, then the thumbnail's text, then the
// entry's icon. A file whose thumbnail has neither a picture nor text is also asked for before the
// icon is drawn.
void ThumbnailDelegate::PaintPicture(QPainter* painter, const QRect& area, const FileNode& node,
                                     NodeRef ref) const {
  if (node.IsFile()) {
    if (const std::shared_ptr<const NodeThumbnail> thumbnail = node.thumbnail.Get()) {
      const QImage picture = ThumbnailPicture(*thumbnail);
      if (!picture.isNull()) {
        // Pictures are only scaled down, keeping their aspect ratio. A 200 x 100 picture in the
        // 118 x 118 area becomes 118 x 59 and is centred with a top offset of (118 - 59) / 2 = 29.
        const QImage scaled =
            picture.width() > area.width() || picture.height() > area.height()
                ? picture.scaled(area.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                : picture;
        const QPoint at(area.x() + (area.width() - scaled.width()) / 2,
                        area.y() + (area.height() - scaled.height()) / 2);
        painter->drawImage(at, scaled);
        return;
      }
      if (!thumbnail->text.empty()) {
        QFont small = painter->font();
        // The text is shown at three quarters of the painter's font size, but never below 5
        // points.
        small.setPointSizeF(std::max(5.0, small.pointSizeF() * 0.75));
        // Font and pen changes are undone by restore, so the caller's painter state survives the
        // early return.
        painter->save();
        painter->setFont(small);
        painter->setPen(Qt::black);
        painter->fillRect(area, Qt::white);
        painter->drawText(area.adjusted(3, 3, -3, -3),
                          Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere,
                          ToQString(thumbnail->text));
        painter->restore();
        return;
      }
    }
    // Asked as the cell is drawn; a node whose thumbnail failed is not asked again.
    if (requester_ && node.GetThumbState() != ThumbState::Failed) requester_(ref);
  }
  // Folders, and files still without a picture, get their icon centred at 48 x 48 in the area.
  const QIcon icon = icons_.ForNode(node);
  const QRect iconRect(area.x() + (area.width() - 48) / 2, area.y() + (area.height() - 48) / 2, 48,
                       48);
  icon.paint(painter, iconRect);
}

void ThumbnailDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  // A row without a node paints nothing, not even its selection tint.
  const std::shared_ptr<FileNode> node = model_.NodeAt(index.row());
  if (!node) return;
  const QRect cell = CellRect(option.rect);
  const QWidget* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  painter->save();
  // Selection is shown as a lightened highlight colour, so the picture stays legible under it.
  if (option.state & QStyle::State_Selected)
    painter->fillRect(cell, option.palette.color(QPalette::Highlight).lighter(170));

  const QRect picture(cell.x(), cell.y(), kCellWidth, kPictureHeight);
  painter->setPen(QColor(192, 192, 192));
  // The frame is shrunk by one pixel on the right and bottom so that it lies wholly inside the
  // picture rectangle. The picture is then painted one pixel inside the frame.
  painter->drawRect(picture.adjusted(0, 0, -1, -1));
  PaintPicture(painter, picture.adjusted(1, 1, -1, -1), *node, model_.RefAt(index.row()));

  const QRect strip(cell.x(), cell.y() + kPictureHeight, kCellWidth, kLabelHeight);
  QStyleOptionViewItem check;
  // The check box is centred vertically in the 25-pixel strip: (25 - 16) / 2 = 4 pixels down.
  check.rect = QRect(strip.x() + 4, strip.y() + (kLabelHeight - 16) / 2, 16, 16);
  check.state = QStyle::State_Enabled;
  // The three node states map onto the style's on, no-change and off states, so a partial check is
  // drawn as the indeterminate box.
  switch (node->GetCheckState()) {
    case CheckState::Checked:
      check.state |= QStyle::State_On;
      break;
    case CheckState::Partial:
      check.state |= QStyle::State_NoChange;
      break;
    case CheckState::Unchecked:
      check.state |= QStyle::State_Off;
      break;
  }
  style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &check, painter, widget);

  // The label starts 22 pixels in, past the check box that ends at x + 20, and is elided to the
  // remaining width.
  const QRect label = strip.adjusted(22, 0, -2, 0);
  const QString text =
      option.fontMetrics.elidedText(ThumbnailLabelText(*node), Qt::ElideRight, label.width());
  painter->setPen(option.palette.color(QPalette::Text));
  painter->drawText(label, Qt::AlignCenter | Qt::TextSingleLine, text);
  painter->restore();
}

bool ThumbnailDelegate::editorEvent(QEvent* event, QAbstractItemModel* model,
                                    const QStyleOptionViewItem& option, const QModelIndex& index) {
  const auto type = event->type();
  // Presses and moves are passed on, so the view still handles selection. Only the release or the
  // double-click toggles.
  if (type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick) return false;
  const auto* mouse = static_cast<QMouseEvent*>(event);
  if (mouse->button() != Qt::LeftButton) return false;
  // The hit test reuses CellRect and CheckHitRect, the same geometry that ThumbnailView::CheckRect
  // returns.
  if (!CheckHitRect(CellRect(option.rect)).contains(mouse->position().toPoint())) return false;
  // A double-click on the check mark is only a second toggle, never a preview.
  return model->setData(index, QVariant(), Qt::CheckStateRole);
}

// ---- Thumbnail list -------------------------------------------------------------------

ThumbnailView::ThumbnailView(DirectoryModel& model, IconCache& icons, QWidget* parent)
    : QListView(parent), delegate_(new ThumbnailDelegate(model, icons, this)) {
  setModel(&model);
  setItemDelegate(delegate_);
  setViewMode(IconMode);
  setFlow(LeftToRight);
  setWrapping(true);
  // Static movement with an adjusting resize mode re-flows the cells into new rows when the
  // viewport width changes, and stops them from being dragged.
  setMovement(Static);
  setResizeMode(Adjust);
  // Uniform sizes let the view lay out every cell from one size hint instead of asking each row.
  setUniformItemSizes(true);
  setGridSize(QSize(ThumbnailDelegate::kGridWidth, ThumbnailDelegate::kGridHeight));
  setSelectionMode(SingleSelection);
  setEditTriggers(NoEditTriggers);
  // The vertical bar is always shown, so its width is a fixed part of the minimum width below.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // However narrow the pane, one whole cell stays visible: one column and one row.
  const int frame = 2 * frameWidth();
  // The minimum width is one 126-pixel grid slot plus both frame edges and the scroll bar's
  // extent. The minimum height is one 170-pixel slot plus the frames.
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  setMinimumSize(ThumbnailDelegate::kGridWidth + frame + bar,
                 ThumbnailDelegate::kGridHeight + frame);
}

int ThumbnailView::Columns() const {
  // Whole grid slots that fit the viewport width. For example, 400 / 126 = 3, and a viewport
  // narrower than 126 still counts one.
  return std::max(1, viewport()->width() / ThumbnailDelegate::kGridWidth);
}

int ThumbnailView::RowsPerPage() const {
  // Whole visible rows plus two, times the columns, giving a count of cells. For a 500 x 400
  // viewport this is (500 / 170 + 2) * 3 = (2 + 2) * 3 = 12.
  return (viewport()->height() / ThumbnailDelegate::kGridHeight + 2) * Columns();
}

QRect ThumbnailView::CheckRect(int row) const {
  const QModelIndex index = model()->index(row, 0);
  // Same geometry as the delegate's hit test, taken from the row's visual rectangle.
  return ThumbnailDelegate::CheckHitRect(ThumbnailDelegate::CellRect(visualRect(index)));
}

void ThumbnailView::RedrawRow(int row) {
  if (row < 0) return;
  const QRect rect = visualRect(model()->index(row, 0));
  // Only a rectangle that meets the viewport is repainted; a negative row returns before any
  // lookup.
  if (rect.intersects(viewport()->rect())) viewport()->update(rect);
}

void ThumbnailView::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex at = indexAt(event->pos());
  emit menuRequested(at.isValid() ? at.row() : -1, event->globalPos());
}

}  // namespace salvor::gui
