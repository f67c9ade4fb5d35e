// The desktop program driven as a user drives it: real windows on the offscreen platform,
// the real engine underneath, corpus images and failing devices as targets.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "base/config.h"
#include "base/strings.h"
#include "base/texts.h"
#include "base/threads.h"
#include "device/status_mailbox.h"
#include "gui/device_page.h"
#include "gui/gui_text.h"
#include "gui/main_window.h"
#include "gui/message_dialog.h"
#include "gui/mode_page.h"
#include "gui/progress_strip.h"
#include "gui/qt_host.h"
#include "gui/recovery_dialogs.h"
#include "gui/results_page.h"
#include "gui/scan_settings_dialog.h"
#include "gui_environment.h"
#include "persist/scan_saves.h"
#include "platform/platform.h"
#include "recover/recovery_writer.h"
#include "results/node_table.h"
#include "scan/pipeline.h"
#include "support/corpus_manifest.h"
#include "support/fault_device.h"
#include "support/test_support.h"

namespace salvor::gui {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kBlock = 16384;  // sectors of one scan block

bool WaitFor(const std::function<bool()>& done, int ms) {
  return QTest::qWaitFor(done, ms);
}

// The questions the engine and the window ask, answered by the test.
class ScriptedUser {
 public:
  explicit ScriptedUser(QtHost& host) : host_(host) {
    host_.SetPrompt(
        [this](const std::u16string& text, const std::u16string&, const std::u16string&) {
          questions_.push_back(Utf16ToUtf8(text));
          return answer_ ? answer_(Utf16ToUtf8(text)) : false;
        });
    host_.SetNotice([this](const std::u16string& text) { notices_.push_back(Utf16ToUtf8(text)); });
  }
  ~ScriptedUser() {
    host_.SetPrompt({});
    host_.SetNotice({});
  }
  // Answers each question: true chooses the second button.
  void Answer(std::function<bool(const std::string&)> answer) { answer_ = std::move(answer); }
  const std::vector<std::string>& Questions() const { return questions_; }
  const std::vector<std::string>& Notices() const { return notices_; }
  bool Asked(const std::string& part) const {
    for (const auto& q : questions_)
      if (q.find(part) != std::string::npos) return true;
    return false;
  }
  bool Told(const std::string& part) const {
    for (const auto& n : notices_)
      if (n.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  QtHost& host_;
  std::function<bool(const std::string&)> answer_;
  std::vector<std::string> questions_;
  std::vector<std::string> notices_;
};

std::string Key(std::u16string_view key) {
  return Utf16ToUtf8(GetText(key));
}

// Grabs `widget` to a PNG: into $SALVOR_SCREENSHOT_DIR when set (the README's pictures are
// made that way), else into `fallback`. The picture must show something.
void Screenshot(QWidget* widget, const std::string& name, const fs::path& fallback) {
  QApplication::processEvents();
  const QImage image = widget->grab().toImage();
  ASSERT_FALSE(image.isNull()) << name;
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4) colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 8) << name << " looks blank";
  const char* dir = std::getenv("SALVOR_SCREENSHOT_DIR");
  const fs::path folder = dir && *dir ? fs::path(dir) : fallback;
  fs::create_directories(folder);
  EXPECT_TRUE(image.save(QString::fromStdString((folder / (name + ".png")).string())));
}

// Clicks a button of the next modal dialog of type T once it is shown.
template <class T>
void WhenDialogShows(const std::function<void(T*)>& act) {
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
      act(dialog);
    }
  });
  timer->start();
}

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(GuiEnvironment::Started()) << "the engine did not start"; }
  void TearDown() override {
    // Each window stops and waits for its scan when it closes.
    EXPECT_TRUE(WaitFor([] { return LiveThreads() == 0; }, 60000));
  }

  // A window that closes without the quit question.
  struct Window {
    explicit Window(QtHost& host) : window(host) {
      window.show();
      EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    MainWindow window;
  };

  // Starts a scan of `record` from the device page in mode `mode`.
  static void ScanEntry(MainWindow& window, uint32_t mode, const PartInfo& record) {
    window.StartFromModePage(mode);
    ASSERT_TRUE(WaitFor([&] { return !window.Devices()->Enumerating(); }, 60000));
    window.Devices()->SetEntries({record});
    window.Devices()->SelectEntry(0);
    QTest::mouseClick(window.Devices()->ScanButton(), Qt::LeftButton);
    ASSERT_EQ(window.CurrentPage(), window.Results());
  }

  static PartInfo FaultRecord(const std::u16string& path, uint64_t sectors) {
    PartInfo record;
    record.device_path = path;
    record.description = u"Test stick";
    record.sector_count = record.device_sectors = sectors;
    record.kind = PartKind::Disk;
    record.shown = 1;
    return record;
  }

  test::TempDir temp;
};

// Every file below `ref` with its path from the slot's root.
void ListFiles(const ResultSet& results, uint32_t slot, uint32_t number, const std::string& prefix,
               int depth, std::map<std::string, NodeRef>& out) {
  if (depth > 64) return;
  for (uint32_t child : results.Children(NodeRef::Slot(slot, number), false)) {
    const auto node = results.GetNode(NodeRef::Slot(slot, child));
    if (!node || !node->name) continue;
    const std::string path = prefix + "/" + Utf16ToUtf8(*node->name);
    if (node->IsDir())
      ListFiles(results, slot, child, path, depth + 1, out);
    else if (node->IsDeleted())
      out[path] = NodeRef::Slot(slot, child);
  }
}

TEST_F(MainWindowTest, DeletedFilesOfACorpusImageAreScannedTickedAndRecovered) {
  SALVOR_REQUIRE_CORPUS();
  const auto image = test::UnpackCorpusImage("generated/fat32-deleted.img.gz", temp.path());
  ASSERT_TRUE(image);
  test::UnchangedGuard unchanged(*image);
  const nlohmann::json manifest = test::LoadCorpusManifest("generated/fat32-deleted.json");
  ScriptedUser user(GuiEnvironment::Host());
  Window w(GuiEnvironment::Host());
  MainWindow& window = w.window;
  const fs::path shots = temp.path() / "shots";

  // The mode page: a mode button shows its description; only "start" moves on.
  ASSERT_EQ(window.CurrentPage(), window.Modes());
  QTest::mouseClick(window.Modes()->ModeButton(kModeDeleted), Qt::LeftButton);
  EXPECT_EQ(window.Modes()->ChosenMode(), kModeDeleted);
  EXPECT_TRUE(window.Modes()->Description().contains(Text(u"ModeTitle2")));
  EXPECT_EQ(window.CurrentPage(), window.Modes());
  Screenshot(&window, "1-mode-page", shots);
  QTest::mouseClick(window.Modes()->StartButton(), Qt::LeftButton);
  ASSERT_EQ(window.CurrentPage(), window.Devices());
  EXPECT_EQ(window.Mode(), kModeDeleted);
  ASSERT_TRUE(WaitFor([&] { return !window.Devices()->Enumerating(); }, 60000));

  // Nothing chosen: the scan is refused with the text that says what to choose.
  window.Devices()->SelectExtra(ExtraEntry::kImage);
  QTest::mouseClick(window.Devices()->ScanButton(), Qt::LeftButton);
  EXPECT_TRUE(user.Told(Key(u"PleaseSelImg")));
  EXPECT_EQ(window.CurrentPage(), window.Devices());

  window.Devices()->ChooseImage(platform::FromNativePath(image->string()));
  Screenshot(&window, "2-device-page", shots);
  QTest::mouseClick(window.Devices()->ScanButton(), Qt::LeftButton);
  ASSERT_EQ(window.CurrentPage(), window.Results());
  Screenshot(&window, "3-scanning", shots);
  ASSERT_TRUE(WaitFor([&] { return !window.WorkRunning(); }, 180000));
  ASSERT_TRUE(WaitFor(
      [&] { return window.Results()->CurrentLayout() == ResultsPage::Layout::kPanesOnly; }, 5000));
  EXPECT_TRUE(window.Results()->Strip()->isHidden());

  // Two deleted files of the manifest, found under their paths, ticked.
  ResultSet& results = window.Found();
  std::map<std::string, NodeRef> found;
  for (uint32_t slot = ResultSet::kFirstPartitionSlot; slot < results.SlotCount(); ++slot)
    ListFiles(results, slot, NodeTable::kRoot, "", 0, found);
  std::vector<std::string> hashes;
  for (const auto& file : manifest["files"]) {
    if (hashes.size() == 2) break;
    if (file["state"] != "deleted" || !file.value("data_intact", false) ||
        !file.value("notes", std::string()).empty())
      continue;
    const std::string path = file["path"];
    for (const auto& [listed, ref] : found) {
      if (listed.size() < path.size() ||
          listed.compare(listed.size() - path.size(), path.size(), path) != 0)
        continue;
      ASSERT_TRUE(results.ToggleCheck(ref));
      hashes.push_back(file["sha256"]);
      break;
    }
  }
  ASSERT_EQ(hashes.size(), 2u) << "two deleted files of the manifest were not found";
  ASSERT_TRUE(WaitFor([&] { return window.Results()->Summary().startsWith("2 "); }, 5000))
      << window.Results()->Summary().toStdString();
  Screenshot(&window, "4-results-page", shots);

  // Recover into a folder of our own; the finish window opens it.
  const fs::path out = temp.path() / "recovered";
  fs::create_directories(out);
  std::vector<std::u16string> opened;
  window.Recovery().SetOpenLauncher([&](const std::u16string& path) {
    opened.push_back(path);
    return true;
  });
  user.Answer(
      [](const std::string& text) { return text.find("Recovery finished") != std::string::npos; });
  bool target_shown = false;
  WhenDialogShows<RecoveryTargetDialog>([&](RecoveryTargetDialog* dialog) {
    target_shown = true;
    Screenshot(dialog, "5-recovery-target", temp.path() / "shots");
    dialog->FolderField()->setText(QString::fromStdString(out.string()));
    dialog->accept();
  });
  QTest::mouseClick(window.Results()->RecoverButton(), Qt::LeftButton);
  EXPECT_TRUE(target_shown);
  EXPECT_TRUE(user.Asked(Key(u"RecoverEnd")));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(fs::path(platform::ToNativePath(opened[0])).parent_path(), out);
  std::multiset<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file()) written.insert(test::Sha256File(entry.path()));
  EXPECT_EQ(written.size(), 2u);
  for (const auto& hash : hashes) EXPECT_EQ(written.count(hash), 1u) << hash;
}

TEST_F(MainWindowTest, PauseContinueSaveProgressAndStop) {
  test::FaultDeviceScope devices;
  auto disk = std::make_shared<test::FaultDisk>(400 * kBlock, "gui-pause-disk");
  devices.Attach(u"/fault/pause", disk);
  ScriptedUser user(GuiEnvironment::Host());
  Window w(GuiEnvironment::Host());
  MainWindow& window = w.window;
  ScanEntry(window, kModeDeep, FaultRecord(u"/fault/pause", 400 * kBlock));
  ProgressStrip* strip = window.Results()->Strip();
  QPushButton* pause = strip->PauseButton();
  EXPECT_EQ(window.Results()->CurrentLayout(), ResultsPage::Layout::kProgressOnly);
  EXPECT_EQ(pause->text(), Text(u"PauseScan"));

  // Pause: the scan's state, the caption and the clock; the scan holds still.
  auto session = window.Session();
  ASSERT_TRUE(session);
  QTest::mouseClick(pause, Qt::LeftButton);
  EXPECT_EQ(session->State(), kScanPaused);
  EXPECT_EQ(pause->text(), Text(u"ContinueScan"));
  EXPECT_TRUE(session->clock.Paused());
  ASSERT_TRUE(WaitFor([&] { return PausedScanIdle(*session); }, 30000));
  const auto reads = disk->Transfers().size();
  QTest::qWait(300);
  EXPECT_EQ(disk->Transfers().size(), reads);

  // Continue.
  QTest::qWait(2100);
  QTest::mouseClick(pause, Qt::LeftButton);
  EXPECT_EQ(session->State(), kScanRunning);
  EXPECT_EQ(pause->text(), Text(u"PauseScan"));
  EXPECT_FALSE(session->clock.Paused());
  EXPECT_GE(session->clock.PausedSeconds(), 1);
  EXPECT_TRUE(WaitFor([&] { return disk->Transfers().size() > reads; }, 30000));

  // Saving the progress pauses, saves and puts the scan back as it was: running, with the
  // "pause" caption, and the clock no longer paused.
  const size_t saves_before = ScanSaveStore::Default().ListSaves().size();
  QTest::mouseClick(strip->SecondButton(), Qt::LeftButton);
  EXPECT_TRUE(user.Told(Key(u"SaveScanOK")));
  EXPECT_EQ(ScanSaveStore::Default().ListSaves().size(), saves_before + 1);
  EXPECT_EQ(session->State(), kScanRunning);
  EXPECT_EQ(pause->text(), Text(u"PauseScan"));
  EXPECT_FALSE(session->clock.Paused());
  EXPECT_FALSE(strip->Paused());

  // Saving while paused leaves it paused.
  QTest::mouseClick(pause, Qt::LeftButton);
  QTest::mouseClick(strip->SecondButton(), Qt::LeftButton);
  EXPECT_EQ(session->State(), kScanPaused);
  EXPECT_EQ(pause->text(), Text(u"ContinueScan"));
  QTest::mouseClick(pause, Qt::LeftButton);

  // Back while scanning: "Yes" keeps the page and the scan; "No" stops it.
  user.Answer([](const std::string&) { return true; });
  QTest::mouseClick(window.Results()->BackButton(), Qt::LeftButton);
  EXPECT_TRUE(user.Asked(Key(u"WaitScanMinute")));
  EXPECT_EQ(window.CurrentPage(), window.Results());
  EXPECT_TRUE(session->Running());
  user.Answer([](const std::string&) { return false; });
  QTest::mouseClick(window.Results()->BackButton(), Qt::LeftButton);
  EXPECT_EQ(window.CurrentPage(), window.Devices());
  EXPECT_TRUE(WaitFor([&] { return !session->Running(); }, 60000));
}

TEST_F(MainWindowTest, LostDeviceAsksToReconnectAndRetryReadsTheBlockAgain) {
  test::FaultDeviceScope devices;
  constexpr uint64_t kBlocks = 24;
  auto disk = std::make_shared<test::FaultDisk>(kBlocks * kBlock, "gui-lost-stick");
  devices.Attach(u"/fault/stick", disk);
  ScriptedUser user(GuiEnvironment::Host());
  Window w(GuiEnvironment::Host());
  MainWindow& window = w.window;
  int prompts = 0;
  user.Answer([&](const std::string& text) {
    if (text.find(Key(u"UsbNeedRetry")) == std::string::npos) return false;
    ++prompts;
    EXPECT_EQ(window.Session()->State(), kScanPaused);
    EXPECT_EQ(text.rfind("Test stick ", 0), 0u) << text;
    disk->SetGone(false);
    return true;
  });
  PartInfo record = FaultRecord(u"/fault/stick", kBlocks * kBlock);
  record.is_usb = 1;
  ScanEntry(window, kModeDeep, record);
  // The stick goes away after its first block was read.
  ASSERT_TRUE(WaitFor([&] { return !disk->Transfers().empty(); }, 30000));
  disk->SetGone(true);
  ASSERT_TRUE(WaitFor([&] { return prompts > 0; }, 60000));
  EXPECT_EQ(window.Results()->Strip()->PauseButton()->text(), Text(u"PauseScan"));
  ASSERT_TRUE(WaitFor([&] { return !window.WorkRunning(); }, 180000));
  // Every block was examined: the one the loss interrupted was read again.
  auto session = window.Session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->progress.examined, kBlocks * kBlock);
  EXPECT_TRUE(WaitFor(
      [&] { return window.Results()->CurrentLayout() == ResultsPage::Layout::kPanesOnly; }, 5000));
}

TEST_F(MainWindowTest, LostDeviceCancelStopsTheScan) {
  test::FaultDeviceScope devices;
  auto disk = std::make_shared<test::FaultDisk>(200 * kBlock, "gui-cancel-stick");
  devices.Attach(u"/fault/cancel", disk);
  ScriptedUser user(GuiEnvironment::Host());
  Window w(GuiEnvironment::Host());
  ScanEntry(w.window, kModeDeep, FaultRecord(u"/fault/cancel", 200 * kBlock));
  ASSERT_TRUE(WaitFor([&] { return !disk->Transfers().empty(); }, 30000));
  disk->SetGone(true);
  ASSERT_TRUE(WaitFor([&] { return user.Asked(Key(u"UsbNeedRetry")); }, 60000));
  EXPECT_TRUE(WaitFor([&] { return !w.window.WorkRunning(); }, 60000));
  EXPECT_TRUE(WaitFor(
      [&] { return w.window.Results()->CurrentLayout() == ResultsPage::Layout::kPanesOnly; },
      5000));
}

// Events raised by a worker that holds the results lock reach the window after the
// worker has let go: a receiver that takes the lock on receipt never waits for it.
TEST_F(MainWindowTest, ChangeEventsFromWorkersAreQueued) {
  ResultSet results;
  QtHost& host = GuiEnvironment::Host();
  bool received = false;
  QObject receiver;
  QObject::connect(&host, &QtHost::checkChanged, &receiver, [&](quint64 window) {
    if (window != 7) return;
    results.SetDisplayMode(kModeByType);  // takes the results lock
    received = true;
  });
  std::promise<void> posted;
  std::thread worker([&] {
    auto lock = results.ReadLock();
    host.CheckChanged(7, 0, 0);
    posted.set_value();
  });
  // The worker must not wait for the GUI thread, which does not run its loop here.
  const bool returned =
      posted.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!returned) {
    ADD_FAILURE() << "a queued event blocked its worker";
    std::_Exit(1);
  }
  worker.join();
  EXPECT_FALSE(received);
  EXPECT_TRUE(WaitFor([&] { return received; }, 5000));
}

// A worker's question is answered on the GUI thread while the worker waits for it.
TEST_F(MainWindowTest, QuestionsFromWorkersAreAnsweredOnTheGuiThread) {
  QtHost& host = GuiEnvironment::Host();
  ScriptedUser user(host);
  const QThread* gui_thread = QThread::currentThread();
  const QThread* asked_on = nullptr;
  user.Answer([&](const std::string&) {
    asked_on = QThread::currentThread();
    return true;
  });
  std::atomic<int> answer{-1};
  std::thread worker([&] { answer = host.MessageDialog(u"question", u"No", u"Yes") ? 1 : 0; });
  EXPECT_TRUE(WaitFor([&] { return answer.load() != -1; }, 10000));
  worker.join();
  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(asked_on, gui_thread);
}

TEST_F(MainWindowTest, ClosingAsksFirstAndCancelKeepsTheWindow) {
  ScriptedUser user(GuiEnvironment::Host());
  Window w(GuiEnvironment::Host());
  w.window.close();
  EXPECT_TRUE(user.Asked(Key(u"SureQuit")));
  EXPECT_TRUE(w.window.isVisible());
  user.Answer([](const std::string&) { return true; });
  w.window.close();
  EXPECT_FALSE(w.window.isVisible());
}

TEST_F(MainWindowTest, DevicePageRefusesUntilSomethingUsableIsChosen) {
  ScriptedUser user(GuiEnvironment::Host());
  Window w(GuiEnvironment::Host());
  w.window.StartFromModePage(kModeDeep);
  DevicePage* page = w.window.Devices();
  ASSERT_TRUE(WaitFor([&] { return !page->Enumerating(); }, 60000));
  struct Case {
    ExtraEntry extra;
    std::u16string_view refusal;
  };
  for (const Case& c : {Case{ExtraEntry::kSavedScan, u"PleaseSelSchedule"},
                        Case{ExtraEntry::kFolder, u"PleaseSelScanDir"},
                        Case{ExtraEntry::kImage, u"PleaseSelImg"}}) {
    page->SelectExtra(c.extra);
    std::u16string refusal;
    EXPECT_FALSE(page->RequestNow(refusal));
    EXPECT_EQ(refusal, GetText(c.refusal));
  }
  // A chosen entry that a refresh no longer lists is refused too.
  page->SetEntries({FaultRecord(u"/fault/gone", 64 * kBlock)});
  page->SelectEntry(0);
  std::u16string refusal;
  EXPECT_TRUE(page->RequestNow(refusal));
  page->SetEntries({});
  EXPECT_FALSE(page->RequestNow(refusal));
  EXPECT_EQ(refusal, GetText(u"PleaseSelScanDev"));
  // The scan-parameters box says what it means.
  page->ParamsCheck()->setChecked(true);
  EXPECT_TRUE(w.window.ScanSettingsNext().ShowBeforeScan());
  page->ParamsCheck()->setChecked(false);
  EXPECT_FALSE(w.window.ScanSettingsNext().ShowBeforeScan());
  // Back leads to the mode page.
  QTest::mouseClick(page->BackButton(), Qt::LeftButton);
  EXPECT_EQ(w.window.CurrentPage(), w.window.Modes());
}

TEST_F(MainWindowTest, ViewAndListStyleButtons) {
  Window w(GuiEnvironment::Host());
  ResultsPage* page = w.window.Results();
  QTest::mouseClick(page->ViewButton(kModeByType), Qt::LeftButton);
  EXPECT_EQ(page->ShownMode(), kModeByType);
  EXPECT_EQ(w.window.Found().GetDisplayMode(), kModeByType);
  // The view already shown: nothing changes.
  QTest::mouseClick(page->ViewButton(kModeByType), Qt::LeftButton);
  EXPECT_EQ(page->ShownMode(), kModeByType);
  EXPECT_TRUE(page->ViewButton(kModeByType)->isChecked());
  QTest::mouseClick(page->ViewButton(kModePartitionTrees), Qt::LeftButton);
  EXPECT_EQ(page->ShownMode(), kModePartitionTrees);

  // "B" lists details in all five panes, "N" thumbnails; each is disabled once pressed.
  EXPECT_FALSE(page->ThumbnailsButton()->isEnabled());
  page->DetailsButton()->click();
  for (int32_t mode = -2; mode <= 2; ++mode)
    EXPECT_EQ(page->Pane(mode)->GetListStyle(), ListStyle::Details);
  EXPECT_FALSE(page->DetailsButton()->isEnabled());
  EXPECT_TRUE(page->ThumbnailsButton()->isEnabled());
  page->ThumbnailsButton()->click();
  for (int32_t mode = -2; mode <= 2; ++mode)
    EXPECT_EQ(page->Pane(mode)->GetListStyle(), ListStyle::Thumbnails);
}

// Runs with some base values and settings replaced; the tables come back afterwards.
class TablesScope {
 public:
  TablesScope(std::vector<std::pair<std::u16string, std::u16string>> base,
              std::vector<std::pair<std::u16string, std::u16string>> settings)
      : saved_(ProcessTables()) {
    SoftTables tables = saved_;
    for (auto& [key, value] : base) tables.base.Set(key, value);
    for (auto& [key, value] : settings) tables.settings.Set(key, value);
    InstallProcessTables(std::move(tables));
  }
  ~TablesScope() { InstallProcessTables(saved_); }

 private:
  SoftTables saved_;
};

TEST_F(MainWindowTest, EditionsAndStartSettingsShapeTheWindow) {
  {
    // ShowDev: the device page at once, in deep recovery.
    TablesScope scope({}, {{u"Default-ShowDev", u"1"}});
    Window w(GuiEnvironment::Host());
    EXPECT_EQ(w.window.CurrentPage(), w.window.Devices());
    EXPECT_EQ(w.window.Mode(), kModeDeep);
  }
  {
    // The clone edition clones instead of scanning and pauses or stops the copy.
    TablesScope scope({{u"Version", u"DiskClone"}}, {});
    Window w(GuiEnvironment::Host());
    EXPECT_EQ(w.window.CurrentPage(), w.window.Modes());
    EXPECT_EQ(w.window.Devices()->ScanButton()->text(), Text(u"CloneNow"));
    EXPECT_EQ(w.window.Results()->Strip()->PauseButton()->text(), Text(u"Pause"));
    EXPECT_EQ(w.window.Results()->Strip()->SecondButton()->text(), Text(u"Stop"));
    EXPECT_TRUE(w.window.Devices()->ParamsCheck()->isHidden());
  }
  for (const char16_t* edition : {u"MovRepair", u"MtsRepair", u"Standard"}) {
    // The video editions list their clips; the others show thumbnails first.
    TablesScope scope({{u"Version", edition}}, {});
    Window w(GuiEnvironment::Host());
    const ListStyle expected =
        std::u16string_view(edition) == u"Standard" ? ListStyle::Thumbnails : ListStyle::Details;
    for (int32_t mode = -2; mode <= 2; ++mode)
      EXPECT_EQ(w.window.Results()->Pane(mode)->GetListStyle(), expected);
  }
}

TEST_F(MainWindowTest, SettingsDialogBeforeTheScanCancelledStartsNothing) {
  test::FaultDeviceScope devices;
  devices.Attach(u"/fault/settings", std::make_shared<test::FaultDisk>(8 * kBlock, "settings"));
  ScriptedUser user(GuiEnvironment::Host());
  Window w(GuiEnvironment::Host());
  w.window.StartFromModePage(kModeDeep);
  DevicePage* page = w.window.Devices();
  ASSERT_TRUE(WaitFor([&] { return !page->Enumerating(); }, 60000));
  page->SetEntries({FaultRecord(u"/fault/settings", 8 * kBlock)});
  page->SelectEntry(0);
  page->ParamsCheck()->setChecked(true);
  bool shown = false;
  WhenDialogShows<ScanSettingsDialog>([&](ScanSettingsDialog* dialog) {
    shown = true;
    // The scan range is the device's.
    EXPECT_EQ(dialog->Field(SettingsField::kScanSize)->text(), QString::number(8 * kBlock));
    dialog->reject();
  });
  QTest::mouseClick(page->ScanButton(), Qt::LeftButton);
  EXPECT_TRUE(shown);
  EXPECT_EQ(w.window.CurrentPage(), page);
  EXPECT_FALSE(w.window.Session());
  page->ParamsCheck()->setChecked(false);
}

}  // namespace
}  // namespace salvor::gui
