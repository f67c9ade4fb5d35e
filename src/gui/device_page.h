// The device page: the device list of the mode's view as tiles grouped by disk, the five
// further entries (saved scan, folder, image file, recycle bin, desktop), and the buttons
// Scan, Refresh, Back and the scan-parameters check box. USB storage that comes or goes
// refreshes the list a second later.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/enumeration.h"
#include "device/part_info.h"
#include "persist/scan_saves.h"
#include "scan/scan_request.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSocketNotifier;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace salvor::platform {
class DeviceEventSource;
}

namespace salvor::gui {

enum class ExtraEntry { kSavedScan = 0, kFolder, kImage, kRecycleBin, kDesktop };

// What "Scan" asks for.
struct DeviceRequest {
  enum class Kind { kScan, kSavedScan, kRecycleBin };
  Kind kind = Kind::kScan;
  ScanTarget target;
  std::optional<ListedSave> save;
};

class DevicePage : public QWidget {
  Q_OBJECT

 public:
  // `next`: the window's settings for its next scan, whose check box this page shows.
  explicit DevicePage(NextScanSettings& next, QWidget* parent = nullptr);

  // Lists the view the mode chooses and runs the enumeration again.
  void ShowForMode(uint32_t mode);
  // Runs the enumeration; the list is filled when it ends.
  void Refresh();
  bool Enumerating() const;
  // Fills the list with `list`'s shown entries, grouped by disk.
  void SetEntries(std::vector<PartInfo> list);
  // The device lists of the last complete enumeration, which every request carries.
  std::shared_ptr<const DeviceLists> Lists() const { return lists_; }
  const std::vector<PartInfo>& Entries() const { return entries_; }

  // The user's choices, as the list and the choosers make them.
  void SelectEntry(size_t index);
  void SelectExtra(ExtraEntry entry);
  void ChooseFolder(const std::u16string& folder);
  void ChooseImage(const std::u16string& image);
  void ChooseSave(const ListedSave& save);

  // The request of the Scan button now; nothing with the refusal's text.
  std::optional<DeviceRequest> RequestNow(std::u16string& refusal) const;

  QPushButton* ScanButton() const { return scan_; }
  QPushButton* RefreshButton() const { return refresh_; }
  QPushButton* BackButton() const { return back_; }
  QCheckBox* ParamsCheck() const { return params_; }

 signals:
  void scanRequested();
  void backRequested();
  // The saved-scan entry was opened: the main window shows the saves dialog.
  void savedScansRequested();

 private:
  // The request of the chosen entry, before it is given the page's device lists.
  std::optional<DeviceRequest> ChosenRequest(std::u16string& refusal) const;
  void PollEnumeration();
  void FillList();
  void UpdateExtraTexts();
  void ExtraActivated(QListWidgetItem* item);
  void DeviceEvents();

  // The page's own enumeration; it stops and joins its thread when the page goes.
  DeviceEnumerator enumerator_;
  std::shared_ptr<const DeviceLists> lists_ = std::make_shared<const DeviceLists>();
  uint32_t view_ = 4;
  bool deep_ = false;
  std::vector<PartInfo> entries_;
  std::optional<size_t> chosen_entry_;
  std::optional<ExtraEntry> chosen_extra_;
  std::u16string folder_;
  std::u16string image_;
  std::optional<ListedSave> save_;

  QTreeWidget* devices_ = nullptr;
  QListWidget* extras_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* scan_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* back_ = nullptr;
  QPushButton* load_image_ = nullptr;
  QCheckBox* params_ = nullptr;
  QTimer* poll_ = nullptr;
  QTimer* arrival_delay_ = nullptr;
  std::unique_ptr<platform::DeviceEventSource> events_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace salvor::gui
