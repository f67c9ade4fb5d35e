// Pieces the folder tree, the file list and the thumbnail list share: text forms of found
// entries, icons by name, thumbnail pictures and the selection summary.
#pragma once

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QMimeDatabase>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <cstdint>
#include <functional>
#include <string>

#include "results/file_node.h"
#include "results/node_thumbnail.h"
#include "results/result_set.h"

namespace salvor::gui {

inline QString ToQString(const std::u16string& text) {
  return QString::fromStdU16String(text);
}
inline std::u16string FromQString(const QString& text) {
  return text.toStdU16String();
}

// The size column: "      0 KB" for an empty file, "      1 KB" below 1,024 bytes, else
// "%7d KB" of the KiB count rounded up from a remainder of 500 bytes.
QString SizeCellText(uint64_t size);
// The name column and the tree: a directory as "name     (count Files)", a file by name.
QString NameCellText(const FileNode& node);
// The thumbnail label: as the name column but with two spaces before the count.
QString ThumbnailLabelText(const FileNode& node);
Qt::CheckState ToQtCheckState(CheckState state);
// A tool tip that shows `text` as it is: tool tips take anything that looks like markup as
// rich text, and names come from the scanned disk.
QString PlainToolTip(const QString& text);

// A keyed text with its conversions ("%u", "%s", "%d", ...) filled in order by `values`:
// keyed texts come from language files, which must never act as printf formats.
QString FillText(std::u16string_view key, const QStringList& values);

// The selection summary of the results page: "SelFileCount" with the count and the
// total size of every checked file, or "SelAndSave" when nothing is checked.
QString SelectionSummaryText(const FileCount& checked);
QString SelectionSummaryText(const ResultSet& results);

// A scaled picture as a QImage; a null image for a text thumbnail.
QImage ThumbnailPicture(const NodeThumbnail& thumbnail);

// Icons of listed entries: the folder icon, and one icon per extension looked up by name
// only (no file is touched: the names come from the scanned disk), fetched once.
class IconCache {
 public:
  QIcon Folder();
  QIcon Document();
  // The icon of a file name: by its extension when the name has a dot after its first
  // character, else the program's document icon.
  QIcon ForFile(const QString& name);
  QIcon ForNode(const FileNode& node);

 private:
  QIcon folder_;
  QIcon document_;
  QHash<QString, QIcon> by_extension_;
  QMimeDatabase mime_;
};

// The item delegate of the tree and the file list: the same check rectangle the delegate
// hits on a click, for the views that need to know where it lies.
class CheckDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // `option` as the view prepares it for the item (rect = the item's visual rectangle).
  QRect CheckRect(const QStyleOptionViewItem& option, const QModelIndex& index) const;
};

// Asks the preview worker for a node's thumbnail; may be called again for a node still
// queued, so the receiver drops repeats.
using ThumbnailRequester = std::function<void(NodeRef ref)>;

// Shows a text the user acknowledges (the host's message box).
void ShowNotice(const QString& text);

}  // namespace salvor::gui
