/*
 * Text forms and pictures shared by the tree and both lists, plus icon lookup and check
 * rectangles. Sizes, names, labels and summaries are built from FileNode fields and keyed texts.
 * FillText substitutes values into a keyed text itself rather than handing it to a printf-style
 * call. IconCache fetches each icon lazily and keeps one entry per lowercased extension, and
 * CheckDelegate exposes the check-indicator rectangle the style uses for painting.
 */
#include "gui/panes/pane_common.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QStyle>
#include <QTextDocument>

#include "base/format.h"
#include "base/host.h"
#include "base/texts.h"

namespace salvor::gui {

// Whole KiB with the remainder rounded at 500 bytes: 1,536 bytes is 1 KiB with 512 left, so 2 KB,
// while 1,523 leaves 499 and gives 1 KB. Any nonzero size below 1,024 still shows as 1 KB.
QString SizeCellText(uint64_t size) {
  uint64_t kb = 0;
  if (size == 0)
    kb = 0;
  else if (size < 1024)
    kb = 1;
  else
    kb = size / 1024 + (size % 1024 >= 500 ? 1 : 0);
  return QString::asprintf("%7llu KB", static_cast<unsigned long long>(kb));
}

namespace {
QString CountedName(const FileNode& node, const char* gap) {
  // A node without a name shows only the gap and the count.
  return ToQString(node.name.value_or(u"")) + QString::fromLatin1(gap) +
         QString::asprintf("(%u ", node.file_count) + ToQString(GetText(u"Files")) + u')';
}
}  // namespace

QString NameCellText(const FileNode& node) {
  // Directories get five spaces before the count here and two in the thumbnail label.
  if (node.IsDir()) return CountedName(node, "     ");
  return ToQString(node.name.value_or(u""));
}

QString ThumbnailLabelText(const FileNode& node) {
  if (node.IsDir()) return CountedName(node, "  ");
  return ToQString(node.name.value_or(u""));
}

Qt::CheckState ToQtCheckState(CheckState state) {
  switch (state) {
    case CheckState::Checked:
      return Qt::Checked;
    case CheckState::Partial:
      return Qt::PartiallyChecked;
    case CheckState::Unchecked:
      break;
  }
  // Any value outside the three listed ones also falls through to Unchecked.
  return Qt::Unchecked;
}

QString PlainToolTip(const QString& text) {
  return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

// The keyed text is scanned once. A "%%" gives one "%", and a "%" with flags and a conversion
// letter takes the next value. For example, "%s of %u%%" with {"3", "9"} gives "3 of 9%".
QString FillText(std::u16string_view key, const QStringList& values) {
  const QString format = ToQString(GetText(key));
  QString out;
  qsizetype next = 0;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    // A "%" as the last character is kept as it is.
    if (c != u'%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    if (format[i + 1] == u'%') {
      out += u'%';
      ++i;
      continue;
    }
    // Flags, width, precision and length letters, then the conversion itself.
    qsizetype j = i + 1;
    while (j < format.size() && QStringLiteral("-+ #0123456789.lhzjt").contains(format[j])) ++j;
    if (j < format.size() && QStringLiteral("udisxXcfgeS").contains(format[j])) {
      // A conversion with no value left is dropped, and extra values are ignored.
      if (next < values.size()) out += values[next++];
      i = j;
    } else {
      // A "%" without a known conversion letter is copied, and scanning resumes at the character
      // after it.
      out += c;
    }
  }
  return out;
}

QString SelectionSummaryText(const FileCount& checked) {
  // Only the file count decides between the two texts; the byte total is not consulted for this
  // choice.
  if (checked.files == 0) return ToQString(GetText(u"SelAndSave"));
  return FillText(u"SelFileCount",
                  {QString::number(checked.files), ToQString(FormatBytes(checked.bytes))});
}

QString SelectionSummaryText(const ResultSet& results) {
  return SelectionSummaryText(results.CountAllChecked());
}

QImage ThumbnailPicture(const NodeThumbnail& thumbnail) {
  if (!thumbnail.IsPicture()) return {};
  // A zero width or height, or a failed allocation, gives a null image and the null result.
  QImage image(static_cast<int>(thumbnail.width), static_cast<int>(thumbnail.height),
               QImage::Format_ARGB32);
  if (image.isNull()) return {};
  for (uint32_t y = 0; y < thumbnail.height; ++y) {
    auto* line = reinterpret_cast<uint32_t*>(image.scanLine(static_cast<int>(y)));
    // Each row copies width 32-bit pixels from a tightly packed buffer, which has to hold width *
    // height values.
    std::copy_n(thumbnail.pixels.data() + size_t{y} * thumbnail.width, thumbnail.width, line);
  }
  return image;
}

QIcon IconCache::Folder() {
  // If the file icon provider has no folder icon, the style's directory icon is used. A result
  // that is still null is looked up again on the next call.
  if (folder_.isNull()) folder_ = QFileIconProvider().icon(QFileIconProvider::Folder);
  if (folder_.isNull()) folder_ = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
  return folder_;
}

QIcon IconCache::Document() {
  if (document_.isNull()) document_ = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
  return document_;
}

QIcon IconCache::ForFile(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  // A name with no dot, a dot only at the start (".profile"), or a dot at the end ("a.") gets the
  // document icon.
  if (dot <= 0 || dot + 1 >= name.size()) return Document();
  // Lowercased, so "JPG" and "jpg" share one cache entry.
  const QString extension = name.mid(dot + 1).toLower();
  auto found = by_extension_.constFind(extension);
  if (found != by_extension_.constEnd()) return *found;
  // By extension alone: the shell's icon for the type, without asking the file system.
  const QMimeType type =
      mime_.mimeTypeForFile(QStringLiteral("x.") + extension, QMimeDatabase::MatchExtension);
  QIcon icon = QIcon::fromTheme(type.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
  if (icon.isNull()) icon = Document();
  // The document fallback is cached too, so an unknown extension is looked up only once.
  by_extension_.insert(extension, icon);
  return icon;
}

QIcon IconCache::ForNode(const FileNode& node) {
  if (node.IsDir()) return Folder();
  return ForFile(ToQString(node.name.value_or(u"")));
}

QRect CheckDelegate::CheckRect(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  // initStyleOption adds the index's check state and features, without which the style would
  // report no check indicator.
  initStyleOption(&opt, index);
  const QWidget* widget = opt.widget;
  const QStyle* style = widget ? widget->style() : QApplication::style();
  return style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, widget);
}

void ShowNotice(const QString& text) {
  // The text is converted to UTF-16 and handed to the current host.
  CurrentHost().ShowMessage(FromQString(text));
}

}  // namespace salvor::gui
