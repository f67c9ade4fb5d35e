/*
 * A Qt page for choosing what to scan: a tree of disks with their partitions, and a side list of
 * five extra sources (saved scan, folder, image, recycle bin, desktop). Refresh starts a
 * background enumeration, and a 100 ms timer polls it; when it finishes, SetEntries keeps the
 * shown entries and FillList builds the tree. Selecting a tree entry clears any extra choice and
 * the reverse, and ChosenRequest turns whichever is set into a DeviceRequest or a refusal text.
 * USB storage events schedule one delayed refresh.
 */
#include "gui/device_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>

#include "app/scan_control.h"
#include "base/format.h"
#include "base/texts.h"
#include "base/units.h"
#include "device/enumeration.h"
#include "gui/file_dialogs.h"
#include "gui/gui_text.h"
#include "gui/skin.h"
#include "platform/platform.h"
#include "scan/scan_settings.h"

namespace salvor::gui {

namespace {
// Item data holding the index into entries_; group headings lack it, so the click handlers ignore
// them.
constexpr int kEntryRole = Qt::UserRole + 1;
constexpr int kRefreshDelayMs = 1000;

QString SizeText(uint64_t sectors) {
  return ToQString(FormatBytes(sectors * kSectorSize));
}

// Disks show their description or path. Other entries show their display name, falling back to the
// device path, with used/total added when the free count is nonzero and no larger than the size.
// For example, 2000 sectors with 500 free shows the size of 1500 sectors over that of 2000.
QString EntryText(const PartInfo& entry, const DeviceLists& lists) {
  if (entry.kind == PartKind::Disk) {
    const std::u16string& name = entry.description.empty() ? entry.device_path : entry.description;
    return ToQString(name) + QStringLiteral("\n") + SizeText(entry.sector_count);
  }
  QString text = ToQString(DisplayName(entry, lists.MountPointOf(entry)));
  if (text.trimmed().isEmpty()) text = ToQString(entry.device_path);
  text += QStringLiteral("\n") + SizeText(entry.sector_count);
  if (entry.is_volume && entry.free_sectors <= entry.sector_count && entry.free_sectors != 0)
    text += QStringLiteral("  (") + SizeText(entry.sector_count - entry.free_sectors) +
            QStringLiteral(" / ") + SizeText(entry.sector_count) + QStringLiteral(")");
  return text;
}
}  // namespace

DevicePage::DevicePage(NextScanSettings& next, QWidget* parent) : QWidget(parent) {
  setObjectName("devicePage");
  devices_ = new QTreeWidget(this);
  devices_->setObjectName("deviceList");
  devices_->setHeaderHidden(true);
  devices_->setIconSize(QSize(32, 32));
  devices_->setRootIsDecorated(false);
  devices_->setSelectionMode(QAbstractItemView::SingleSelection);
  connect(devices_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
    const QVariant index = item->data(0, kEntryRole);
    if (index.isValid()) SelectEntry(index.toULongLong());
  });
  connect(devices_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (item->data(0, kEntryRole).isValid()) emit scanRequested();
  });

  extras_ = new QListWidget(this);
  extras_->setObjectName("extraEntries");
  extras_->setIconSize(QSize(32, 32));
  extras_->setMaximumWidth(260);
  extras_->setWordWrap(true);
  const QPixmap part_icon = SkinPixmap(u"Dev/PartIco.png");
  // Rows are created in ExtraEntry order; the casts between row numbers and ExtraEntry below
  // depend on that.
  for (int i = 0; i < 5; ++i) {
    auto* item = new QListWidgetItem(QIcon(part_icon), QString(), extras_);
    item->setSizeHint(QSize(240, 52));
  }
  extras_->item(static_cast<int>(ExtraEntry::kSavedScan))
      ->setHidden(SettingValue(u"ShowSaveSet") == u"0");
  connect(extras_, &QListWidget::itemClicked, this, &DevicePage::ExtraActivated);
  UpdateExtraTexts();

  status_ = new QLabel(this);
  status_->setObjectName("deviceStatus");

  const bool cloning = app::CloneEdition();
  scan_ = new QPushButton(Text(cloning ? u"CloneNow" : u"Scan"), this);
  scan_->setObjectName("scanButton");
  refresh_ = new QPushButton(Text(u"Refresh"), this);
  refresh_->setObjectName("refreshButton");
  back_ = new QPushButton(Text(u"Back"), this);
  back_->setObjectName("backButton");
  const QPixmap back_image = SkinPixmap(u"MainBtn/Back.png");
  if (!back_image.isNull()) back_->setIcon(QIcon(back_image));
  load_image_ = new QPushButton(Text(u"LoadImg"), this);
  load_image_->setObjectName("loadImageButton");
  load_image_->hide();
  params_ = new QCheckBox(Text(u"EnableScanParamSet"), this);
  params_->setObjectName("scanParamsCheck");
  params_->setChecked(next.ShowBeforeScan());
  params_->setVisible(SettingValue(u"SetParam") != u"0" && !cloning);
  // `next` is captured by reference, so the settings object must outlive this page.
  connect(params_, &QCheckBox::toggled, this, [this, &next](bool on) {
    next.SetShowBeforeScan(on);
    status_->setText(ToQString(ShowSettingsBeforeScanText(on)));
  });
  connect(scan_, &QPushButton::clicked, this, &DevicePage::scanRequested);
  connect(refresh_, &QPushButton::clicked, this, &DevicePage::Refresh);
  connect(back_, &QPushButton::clicked, this, &DevicePage::backRequested);

  auto* lists = new QHBoxLayout;
  lists->addWidget(devices_, 1);
  lists->addWidget(extras_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(params_);
  buttons->addStretch();
  buttons->addWidget(load_image_);
  buttons->addWidget(back_);
  buttons->addWidget(refresh_);
  buttons->addWidget(scan_);
  auto* page = new QVBoxLayout(this);
  page->addLayout(lists, 1);
  page->addWidget(status_);
  page->addLayout(buttons);

  poll_ = new QTimer(this);
  poll_->setInterval(100);
  connect(poll_, &QTimer::timeout, this, &DevicePage::PollEnumeration);

  // USB storage coming or going: the list is read again a second later; events that
  // arrive meanwhile fold into that one refresh.
  arrival_delay_ = new QTimer(this);
  arrival_delay_->setSingleShot(true);
  arrival_delay_->setInterval(kRefreshDelayMs);
  connect(arrival_delay_, &QTimer::timeout, this, [this] {
    if (isVisible()) Refresh();
  });
  // Without an event source no notifier is made, and the list changes only on Refresh.
  events_ = platform::OpenUsbStorageEvents();
  if (events_) {
    notifier_ = new QSocketNotifier(events_->Fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &DevicePage::DeviceEvents);
  }
}

void DevicePage::DeviceEvents() {
  if (!events_) return;
  // Draining the events and restarting the single-shot timer folds a burst of events into one
  // refresh, a second after the last event.
  if (!events_->TakeEvents().empty()) arrival_delay_->start();
}

void DevicePage::ShowForMode(uint32_t mode) {
  view_ = ModeDeviceView(mode);
  // Deep recovery lists the smaller gaps it can search.
  deep_ = mode == kModeDeep;
  // A mode whose device view is 0 uses view 4.
  if (view_ == 0) view_ = 4;
  Refresh();
}

void DevicePage::Refresh() {
  // A refresh while one is running is dropped. If the enumeration fails to start, the button and
  // status stay as they were.
  if (enumerator_.Running()) return;
  EnumerationOptions options;
  options.deep_recovery = deep_;
  if (!enumerator_.Start(std::move(options))) return;
  status_->setText(Text(u"WaitGetPartInfo"));
  refresh_->setEnabled(false);
  poll_->start();
}

// Follows the poll timer, which runs from a successful Start until PollEnumeration sees the end.
bool DevicePage::Enumerating() const {
  return poll_->isActive();
}

void DevicePage::PollEnumeration() {
  if (enumerator_.Running()) return;
  // Wait is called only once Running is false, to finish the enumeration before its lists are
  // read.
  enumerator_.Wait();
  poll_->stop();
  refresh_->setEnabled(true);
  status_->clear();
  // On any other end state, the previous lists and entries stay shown.
  if (enumerator_.State() != kEnumDone) return;
  lists_ = enumerator_.Lists();
  SetEntries(lists_->DeviceList(view_));
}

void DevicePage::SetEntries(std::vector<PartInfo> list) {
  // The choice survives a refresh when the same device is still listed.
  std::optional<PartInfo> was;
  // Copies the chosen entry before entries_ is replaced, since the index refers to the old list.
  if (chosen_entry_ && *chosen_entry_ < entries_.size()) was = entries_[*chosen_entry_];
  entries_.clear();
  for (PartInfo& entry : list)
    if (entry.shown == 1) entries_.push_back(std::move(entry));
  chosen_entry_.reset();
  if (was) {
    // Matches on path, start LBA and kind; if several entries match, the last one wins.
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].device_path == was->device_path && entries_[i].start_lba == was->start_lba &&
          entries_[i].kind == was->kind)
        chosen_entry_ = i;
  }
  FillList();
}

void DevicePage::FillList() {
  devices_->clear();
  const QIcon disk_icon(SkinPixmap(u"Dev/DiskIco.png"));
  const QIcon part_icon(SkinPixmap(u"Dev/PartIco.png"));
  // One group per disk: the disk's own tile when the view shows it, else a heading.
  std::map<uint32_t, QTreeWidgetItem*> groups;
  const std::vector<PartInfo>& disks = lists_->disks;
  auto group_of = [&](uint32_t disk) -> QTreeWidgetItem* {
    if (auto found = groups.find(disk); found != groups.end()) return found->second;
    auto* heading = new QTreeWidgetItem(devices_);
    QString name;
    for (const PartInfo& d : disks)
      if (d.disk_number == disk)
        name = ToQString(d.description.empty() ? d.device_path : d.description);
    heading->setText(0, name.isEmpty() ? Text(u"LocalDisk") : name);
    heading->setIcon(0, disk_icon);
    heading->setFlags(Qt::ItemIsEnabled);
    groups[disk] = heading;
    return heading;
  };
  for (size_t i = 0; i < entries_.size(); ++i) {
    const PartInfo& entry = entries_[i];
    if (entry.kind != PartKind::Disk) continue;
    QTreeWidgetItem* item = group_of(entry.disk_number);
    item->setText(0, EntryText(entry, *lists_));
    item->setData(0, kEntryRole, QVariant::fromValue<qulonglong>(i));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    const PartInfo& entry = entries_[i];
    if (entry.kind == PartKind::Disk) continue;
    auto* item = new QTreeWidgetItem(group_of(entry.disk_number));
    item->setText(0, EntryText(entry, *lists_));
    item->setIcon(0, part_icon);
    item->setData(0, kEntryRole, QVariant::fromValue<qulonglong>(i));
  }
  devices_->expandAll();
  // Reapplies the kept choice to the rebuilt items.
  if (chosen_entry_) SelectEntry(*chosen_entry_);
}

// An out-of-range index is ignored. The tree's selection is set item by item so that only the
// entry's item is selected.
void DevicePage::SelectEntry(size_t index) {
  if (index >= entries_.size()) return;
  chosen_entry_ = index;
  chosen_extra_.reset();
  extras_->clearSelection();
  for (QTreeWidgetItemIterator it(devices_); *it; ++it) {
    const QVariant data = (*it)->data(0, kEntryRole);
    (*it)->setSelected(data.isValid() && data.toULongLong() == index);
  }
}

void DevicePage::SelectExtra(ExtraEntry entry) {
  chosen_extra_ = entry;
  chosen_entry_.reset();
  devices_->clearSelection();
  extras_->setCurrentRow(static_cast<int>(entry));
}

void DevicePage::ChooseFolder(const std::u16string& folder) {
  folder_ = folder;
  SelectExtra(ExtraEntry::kFolder);
  UpdateExtraTexts();
}

void DevicePage::ChooseImage(const std::u16string& image) {
  image_ = image;
  SelectExtra(ExtraEntry::kImage);
  UpdateExtraTexts();
}

void DevicePage::ChooseSave(const ListedSave& save) {
  save_ = save;
  SelectExtra(ExtraEntry::kSavedScan);
  UpdateExtraTexts();
}

void DevicePage::UpdateExtraTexts() {
  auto set = [this](ExtraEntry entry, std::u16string_view key, const std::u16string& path) {
    QListWidgetItem* item = extras_->item(static_cast<int>(entry));
    item->setText(Text(key) + QStringLiteral("\n") + ToQString(path));
    item->setToolTip(ToQString(path));
  };
  set(ExtraEntry::kSavedScan, u"LoadScanSave",
      save_ ? save_->entry.save_time + u"  " + save_->entry.description : std::u16string());
  set(ExtraEntry::kFolder, u"SetScanLocal", folder_);
  set(ExtraEntry::kImage, u"LoadDevImg", image_);
  set(ExtraEntry::kRecycleBin, u"RecycleBin", {});
  set(ExtraEntry::kDesktop, u"Desktop", platform::DesktopFolder());
}

// The extra is selected before any dialog opens, so a cancelled dialog still leaves it chosen with
// its earlier path.
void DevicePage::ExtraActivated(QListWidgetItem* item) {
  const auto entry = static_cast<ExtraEntry>(extras_->row(item));
  SelectExtra(entry);
  switch (entry) {
    case ExtraEntry::kSavedScan:
      emit savedScansRequested();
      break;
    case ExtraEntry::kFolder: {
      const QString folder = gui::ChooseFolder(this, Text(u"SetScanLocal"), ToQString(folder_));
      if (!folder.isEmpty()) ChooseFolder(FromQString(folder));
      break;
    }
    case ExtraEntry::kImage: {
      const QString image = ChooseOpenFile(this, Text(u"LoadDevImg"));
      if (!image.isEmpty()) ChooseImage(FromQString(image));
      break;
    }
    case ExtraEntry::kRecycleBin:
    case ExtraEntry::kDesktop:
      break;
  }
}

std::optional<DeviceRequest> DevicePage::RequestNow(std::u16string& refusal) const {
  std::optional<DeviceRequest> request = ChosenRequest(refusal);
  // The request carries the lists the page is showing.
  if (request) request->target.devices = lists_;
  return request;
}

std::optional<DeviceRequest> DevicePage::ChosenRequest(std::u16string& refusal) const {
  DeviceRequest request;
  // A chosen extra takes precedence over a tree entry.
  if (chosen_extra_) {
    switch (*chosen_extra_) {
      case ExtraEntry::kSavedScan:
        if (!save_) {
          refusal = GetText(u"PleaseSelSchedule");
          return std::nullopt;
        }
        request.kind = DeviceRequest::Kind::kSavedScan;
        request.save = save_;
        return request;
      case ExtraEntry::kFolder:
        if (folder_.empty()) {
          refusal = GetText(u"PleaseSelScanDir");
          return std::nullopt;
        }
        request.target = ScanTarget::Folder(folder_);
        return request;
      case ExtraEntry::kImage:
        if (image_.empty()) {
          refusal = GetText(u"PleaseSelImg");
          return std::nullopt;
        }
        request.target = ScanTarget::Image(image_);
        return request;
      case ExtraEntry::kRecycleBin: {
        const std::optional<PartInfo> disk = app::RecycleBinDisk(*lists_);
        // Without a recycle-bin disk this falls through; since choosing an extra cleared the entry
        // choice, the result is the select-device refusal.
        if (!disk) break;
        request.kind = DeviceRequest::Kind::kRecycleBin;
        request.target = ScanTarget::Entry(*disk);
        return request;
      }
      case ExtraEntry::kDesktop:
        request.target = ScanTarget::Desktop();
        return request;
    }
  }
  if (chosen_entry_ && *chosen_entry_ < entries_.size()) {
    request.target = ScanTarget::Entry(entries_[*chosen_entry_]);
    return request;
  }
  refusal = GetText(u"PleaseSelScanDev");
  return std::nullopt;
}

}  // namespace salvor::gui
