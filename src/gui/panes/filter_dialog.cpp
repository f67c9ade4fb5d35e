/*
 * Builds the filter dialog from a current FileFilter, checks its fields and turns them back into a
 * record; RunFileFilter then applies that record to the result set. Size fields are line edits
 * checked on every keystroke by SizeTextAllowed, each with a KB/MB/GB hint beside it. Dates are
 * calendar pickers limited to 1980-01-01 through 2043-12-31. OK runs Problem before the dialog
 * closes, and Filter starts from the record the dialog was opened with, so fields the dialog lacks
 * keep their values.
 */
#include "gui/panes/filter_dialog.h"

#include <QDateEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "base/texts.h"
#include "gui/panes/pane_common.h"

namespace salvor::gui {

namespace {

QString Text(std::u16string_view key) {
  return ToQString(GetText(key));
}

QDate DateOf(PackedTime time) {
  // An unset time shows today's date; stored fields that do not form a real date show 1980-01-01.
  if (time == kNoTime) return QDate::currentDate();
  const TimeFields fields = UnpackTime(time);
  const QDate date(fields.year, fields.month, fields.day);
  return date.isValid() ? date : QDate(1980, 1, 1);
}

// A picked date as a packed time: the start of the day for a "from" field, its last second
// for a "to" field.
PackedTime PackedOf(const QDate& date, bool endOfDay) {
  // Years before 1980 are raised to 1980 before packing; the date edits' range already keeps picks
  // at or after that year.
  const int year = std::max(date.year(), 1980);
  return endOfDay ? PackTime(year, date.month(), date.day(), 23, 59, 59)
                  : PackTime(year, date.month(), date.day(), 0, 0, 0);
}

}  // namespace

bool FilterDialog::SizeTextAllowed(const QString& text) {
  // Empty text passes and reads back as 0 through toUInt.
  if (text.size() > 9) return false;
  for (QChar c : text)
    if (c < u'0' || c > u'9') return false;
  // Nine digits pass only from 000000000 to 139999999: a leading digit above 1, or a 1 followed by
  // a digit above 3, is refused.
  if (text.size() == 9) {
    if (text[0] > u'1') return false;
    if (text[0] == u'1' && text[1] > u'3') return false;
  }
  return true;
}

QString FilterDialog::SizeHint(uint32_t kb) {
  // For example, 1,024 shows "1024(KB)", 2,048 shows "2.00(MB)", and 1,048,576 still shows
  // "1024.00(MB)".
  if (kb < 1025) return QString::asprintf("%u(KB)", kb);
  if (kb <= 1'048'576) return QString::asprintf("%.2f(MB)", kb / 1024.0);
  return QString::asprintf("%.2f(GB)", kb / 1'048'576.0);
}

QLineEdit* FilterDialog::SizeField(uint32_t value, QLabel*& hint) {
  auto* field = new QLineEdit(QString::number(value), this);
  hint = new QLabel(SizeHint(value), this);
  QLabel* shown = hint;
  // The previous accepted text, restored when an edit breaks the rules.
  auto previous = std::make_shared<QString>(field->text());
  connect(field, &QLineEdit::textChanged, this, [field, shown, previous](const QString& text) {
    if (!SizeTextAllowed(text)) {
      // Blocking signals keeps the restoring setText from re-entering this handler.
      const QSignalBlocker quiet(field);
      field->setText(*previous);
      ShowNotice(Text(u"InputFileSizeErr"));
      return;
    }
    *previous = text;
    // The hint follows only accepted text; a refused edit leaves the previous hint in place.
    shown->setText(SizeHint(text.toUInt()));
  });
  return field;
}

QDateEdit* FilterDialog::DateField(PackedTime time) {
  auto* field = new QDateEdit(DateOf(time), this);
  field->setCalendarPopup(true);
  field->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  field->setDateRange(QDate(1980, 1, 1), QDate(2043, 12, 31));
  return field;
}

FilterDialog::FilterDialog(const FileFilter& current, QWidget* parent)
    : QDialog(parent), base_(current) {
  setWindowTitle(Text(u"FileSearchSet"));
  auto* grid = new QGridLayout(this);
  int row = 0;

  keywords_ = new QLineEdit(ToQString(current.keywords), this);
  grid->addWidget(new QLabel(Text(u"InputNameKey") + QStringLiteral(": "), this), row, 0);
  grid->addWidget(keywords_, row++, 1, 1, 4);

  size_from_ = SizeField(current.size_min_kb, size_from_hint_);
  size_to_ = SizeField(current.size_max_kb, size_to_hint_);
  grid->addWidget(new QLabel(Text(u"FileBigSize") + QStringLiteral("(KB): "), this), row, 0);
  grid->addWidget(size_from_, row, 1);
  grid->addWidget(size_from_hint_, row, 2);
  grid->addWidget(size_to_, row, 3);
  grid->addWidget(size_to_hint_, row++, 4);

  created_from_ = DateField(current.created_min);
  created_to_ = DateField(current.created_max);
  grid->addWidget(new QLabel(Text(u"CreateBigTime") + QStringLiteral(": "), this), row, 0);
  grid->addWidget(created_from_, row, 1, 1, 2);
  grid->addWidget(created_to_, row++, 3, 1, 2);

  modified_from_ = DateField(current.modified_min);
  modified_to_ = DateField(current.modified_max);
  grid->addWidget(new QLabel(Text(u"FixBigTime") + QStringLiteral(": "), this), row, 0);
  grid->addWidget(modified_from_, row, 1, 1, 2);
  grid->addWidget(modified_to_, row++, 3, 1, 2);

  // Found files carry no access time: the range is kept with the record but not shown.
  accessed_from_ = DateField(current.accessed_min);
  accessed_to_ = DateField(current.accessed_max);
  accessed_from_->hide();
  accessed_to_->hide();

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Cancel)->setText(Text(u"Cancel"));
  connect(buttons, &QDialogButtonBox::accepted, this, &FilterDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &FilterDialog::reject);
  grid->addWidget(buttons, row, 0, 1, 5);
  keywords_->setFocus();
}

std::u16string FilterDialog::Problem() const {
  // The checks run in the order size, created, modified, accessed, and the first failure wins.
  // Sizes compare as numbers, so an empty "to" field (0) fails against any nonzero "from".
  if (size_to_->text().toUInt() < size_from_->text().toUInt()) return u"FileSizeErr";
  if (created_from_->date() > created_to_->date()) return u"FileCreateTimeErr";
  if (modified_from_->date() > modified_to_->date()) return u"FileFixTimeErr";
  if (accessed_from_->date() > accessed_to_->date()) return u"FileAccessTimeErr";
  return {};
}

void FilterDialog::accept() {
  const std::u16string problem = Problem();
  // On a failure the text is shown and the method returns without closing, so the dialog stays
  // open with the user's entries.
  if (!problem.empty()) {
    ShowNotice(Text(problem));
    return;
  }
  QDialog::accept();
}

FileFilter FilterDialog::Filter() const {
  FileFilter filter = base_;
  filter.keywords = FromQString(keywords_->text());
  filter.size_min_kb = size_from_->text().toUInt();
  filter.size_max_kb = size_to_->text().toUInt();
  // A "from" date becomes 00:00:00 and a "to" date 23:59:59, so each range includes both of its
  // end days.
  filter.created_min = PackedOf(created_from_->date(), false);
  filter.created_max = PackedOf(created_to_->date(), true);
  filter.modified_min = PackedOf(modified_from_->date(), false);
  filter.modified_max = PackedOf(modified_to_->date(), true);
  filter.accessed_min = PackedOf(accessed_from_->date(), false);
  filter.accessed_max = PackedOf(accessed_to_->date(), true);
  return filter;
}

std::optional<uint32_t> RunFileFilter(ResultSet& results, ActiveFilter& active,
                                      const FileFilter& filter, ListenerId sender) {
  active.SetFilter(filter);
  const bool any = ApplyFilter(results, active);
  // MatchingSlots is read after ApplyFilter has marked the matches.
  const std::vector<uint32_t> matching = MatchingSlots(results);
  // Matches only among the carved files count as none.
  if (!any || matching.empty()) {
    ShowNotice(Text(u"NoFileFilter"));
    return std::nullopt;
  }
  results.SetDisplayMode(kModeFilterResults, sender);
  // The last matching slot is the one reported to the listeners and returned.
  results.NotifyFilterReady(matching.back(), sender);
  return matching.back();
}

}  // namespace salvor::gui
