/*
 * Shows the saved scans that a ScanSaveStore lists in a read-only six-column table, one row per
 * save, and lets the user load or delete the selected one. Fill copies the store's list into
 * saves_ and rebuilds every row, so a table row number is also an index into saves_; Load and
 * Delete both rely on that match. Load asks for confirmation, keeps the chosen save in chosen_ and
 * accepts the dialog. Delete asks, removes the save from the store by its index and calls Fill
 * again so the rows and saves_ stay in step.
 */
#include "gui/scan_saves_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "base/strings.h"
#include "gui/gui_text.h"
#include "gui/message_dialog.h"

namespace salvor::gui {

ScanSavesDialog::ScanSavesDialog(ScanSaveStore store, QWidget* parent)
    : QDialog(parent), store_(std::move(store)) {
  setObjectName("scanSavesDialog");
  setWindowTitle(Text(u"LoadScanSave"));
  table_ = new QTableWidget(this);
  table_->setObjectName("savesTable");
  table_->setColumnCount(6);
  table_->setHorizontalHeaderLabels({Text(u"ScanSaveTime"), Text(u"RecoveryMode"),
                                     Text(u"PercentScanned"), Text(u"ReadSuccessRate"),
                                     Text(u"DevDesc"), Text(u"SavePath")});
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->verticalHeader()->hide();
  auto* load = new QPushButton(Text(u"LoadScanSave"), this);
  load->setObjectName("loadSaveButton");
  auto* remove = new QPushButton(Text(u"Delete"), this);
  remove->setObjectName("deleteSaveButton");
  auto* cancel = new QPushButton(Text(u"Cancel"), this);
  connect(load, &QPushButton::clicked, this, &ScanSavesDialog::Load);
  connect(remove, &QPushButton::clicked, this, &ScanSavesDialog::Delete);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // A double-click on any cell takes the same path as the load button, so it also asks before
  // accepting.
  connect(table_, &QTableWidget::cellDoubleClicked, this, &ScanSavesDialog::Load);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(load);
  buttons->addWidget(remove);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(table_, 1);
  layout->addLayout(buttons);
  resize(760, 360);
  Fill();
}

void ScanSavesDialog::Fill() {
  saves_ = store_.ListSaves();
  table_->setRowCount(static_cast<int>(saves_.size()));
  for (size_t row = 0; row < saves_.size(); ++row) {
    const SaveIndexEntry& e = saves_[row].entry;
    // The place column shows the target path and falls back to the volume path when the save has
    // none.
    const std::u16string where = e.target_path.empty() ? e.volume_path : e.target_path;
    // The mode name is looked up by a text key built from the number; for example, scan_mode 2
    // gives the key ModeName2.
    const std::u16string mode = GetText(Utf8ToUtf16(FormatA("ModeName%u", e.scan_mode)));
    const std::array<std::u16string, 6> cells = {
        e.save_time, mode, e.share_scanned, e.read_success_rate, e.description, where};
    for (size_t column = 0; column < cells.size(); ++column)
      table_->setItem(static_cast<int>(row), static_cast<int>(column),
                      new QTableWidgetItem(ToQString(cells[column])));
  }
  // Selecting the first row lets the user press load at once; with no saves nothing is selected,
  // and both buttons then report SelScanSave.
  if (!saves_.empty()) table_->selectRow(0);
}

void ScanSavesDialog::Load() {
  const int row = table_->currentRow();
  // currentRow is -1 when nothing is selected; the upper bound also guards a table row that has no
  // matching entry in saves_.
  if (row < 0 || static_cast<size_t>(row) >= saves_.size()) {
    MessageDialog::Tell(this, Text(u"SelScanSave"));
    return;
  }
  const ListedSave& save = saves_[static_cast<size_t>(row)];
  const std::u16string question = Format16(Utf16ToUtf8(GetText(u"SureLoadScanSave")).c_str(),
                                           Utf16ToUtf8(save.entry.save_time).c_str());
  if (!MessageDialog::Ask(this, ToQString(question), Text(u"No"), Text(u"Yes"))) return;
  chosen_ = save;
  accept();
}

void ScanSavesDialog::Delete() {
  const int row = table_->currentRow();
  if (row < 0 || static_cast<size_t>(row) >= saves_.size()) {
    MessageDialog::Tell(this, Text(u"SelScanSave"));
    return;
  }
  if (!MessageDialog::Ask(this, Text(u"SureDelScanSave"), Text(u"No"), Text(u"Yes"))) return;
  // Deletion goes by the entry's own index, not by the row number; Fill then re-reads the store so
  // the removed row disappears.
  store_.DeleteSave(saves_[static_cast<size_t>(row)].index);
  Fill();
}

}  // namespace salvor::gui
