// The saved-scans dialog: the saves of the user's save folder with their time, mode,
// share scanned, read success rate, device and place; load one or delete one.
#pragma once

#include <QDialog>
#include <optional>
#include <vector>

#include "persist/scan_saves.h"

class QTableWidget;

namespace salvor::gui {

class ScanSavesDialog : public QDialog {
  Q_OBJECT

 public:
  ScanSavesDialog(ScanSaveStore store, QWidget* parent = nullptr);
  // The save chosen with "LoadScanSave".
  const std::optional<ListedSave>& Chosen() const { return chosen_; }
  QTableWidget* Table() const { return table_; }
  void Load();

 private:
  void Fill();
  void Delete();

  ScanSaveStore store_;
  std::vector<ListedSave> saves_;
  std::optional<ListedSave> chosen_;
  QTableWidget* table_ = nullptr;
};

}  // namespace salvor::gui
