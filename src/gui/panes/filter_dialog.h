// The file filter dialog: name keywords, a size range in KiB and creation and
// modification date ranges, read back as the FileFilter record the filter runs with.
#pragma once

#include <QDialog>
#include <optional>

#include "results/file_filter.h"
#include "results/result_set.h"

class QDateEdit;
class QLabel;
class QLineEdit;

namespace salvor::gui {

class FilterDialog : public QDialog {
  Q_OBJECT

 public:
  explicit FilterDialog(const FileFilter& current, QWidget* parent = nullptr);

  // The record as the fields hold it (valid after accept()).
  FileFilter Filter() const;
  // The first check that fails on OK, as the key of its text; empty when all pass.
  std::u16string Problem() const;

  QLineEdit* Keywords() const { return keywords_; }
  QLineEdit* SizeFrom() const { return size_from_; }
  QLineEdit* SizeTo() const { return size_to_; }
  QDateEdit* CreatedFrom() const { return created_from_; }
  QDateEdit* CreatedTo() const { return created_to_; }
  QDateEdit* ModifiedFrom() const { return modified_from_; }
  QDateEdit* ModifiedTo() const { return modified_to_; }

  // Whether a size field may hold `text`: decimal digits only, at most 9 of them, and no
  // value above 139,999,999.
  static bool SizeTextAllowed(const QString& text);
  // "%u(KB)" up to 1,024, "%.2f(MB)" up to 1,048,576, "%.2f(GB)" above.
  static QString SizeHint(uint32_t kb);

  void accept() override;

 private:
  QLineEdit* SizeField(uint32_t value, QLabel*& hint);
  QDateEdit* DateField(PackedTime time);

  FileFilter base_;
  QLineEdit* keywords_ = nullptr;
  QLineEdit* size_from_ = nullptr;
  QLineEdit* size_to_ = nullptr;
  QLabel* size_from_hint_ = nullptr;
  QLabel* size_to_hint_ = nullptr;
  QDateEdit* created_from_ = nullptr;
  QDateEdit* created_to_ = nullptr;
  QDateEdit* modified_from_ = nullptr;
  QDateEdit* modified_to_ = nullptr;
  QDateEdit* accessed_from_ = nullptr;
  QDateEdit* accessed_to_ = nullptr;
};

// The filter command after the dialog's OK: stores the record, marks the matches and,
// when a partition slot holds any, switches to display mode -1 and tells the listeners
// which slot is last; answers that slot. Without a match outside the carved files it shows
// "NoFileFilter" and leaves the display mode as it was.
std::optional<uint32_t> RunFileFilter(ResultSet& results, ActiveFilter& active,
                                      const FileFilter& filter, ListenerId sender = kNoSender);

}  // namespace salvor::gui
