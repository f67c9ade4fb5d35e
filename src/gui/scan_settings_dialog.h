// The scan settings dialog: a general page with the scan and priority ranges and the
// options, and a file page with the file types whose carved hits the scan keeps.
#pragma once

#include <QDialog>
#include <array>
#include <memory>
#include <optional>

#include "scan/scan_settings.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace salvor::gui {

class ScanSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  ScanSettingsDialog(const ScanSettings& settings, QWidget* parent = nullptr);
  ~ScanSettingsDialog() override;

  // The accepted settings (after OK).
  const std::optional<ScanSettings>& Accepted() const { return accepted_; }
  QLineEdit* Field(SettingsField field) const { return fields_[static_cast<size_t>(field)]; }

  void accept() override;

 private:
  void FieldEdited(SettingsField field);
  void TypeItemChanged(QTreeWidgetItem* item);
  void ShowTypeFlags();

  ScanSettings settings_;
  std::optional<ScanSettings> accepted_;
  std::array<QLineEdit*, 4> fields_{};
  std::array<QLabel*, 4> sizes_{};
  std::array<QCheckBox*, 11> options_{};
  QLabel* warning_ = nullptr;
  QTreeWidget* types_ = nullptr;
  std::unique_ptr<FileTypePage> type_page_;
  bool filling_ = false;
};

}  // namespace salvor::gui
