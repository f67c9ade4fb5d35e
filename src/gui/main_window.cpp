/*
 * Runs the main window as a stack of three pages and drives the work started from it: a scan
 * session started through StartScan, or a recycle-bin listing on a thread of its own. The device
 * page's request chooses between them, and the results page follows the session through its
 * progress strip and the host's signals. A half-second timer notices work that ended without a
 * finished signal. Closing stops the session, pumps events until no thread is running, and then
 * joins the threads. The window owns the result set and the recovery writer, and the pages that
 * borrow them are deleted first.
 */
#include "gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QStackedWidget>
#include <QThread>
#include <QTimer>

#include "app/scan_control.h"
#include "app/scan_wiring.h"
#include "base/diagnostics.h"
#include "base/texts.h"
#include "base/threads.h"
#include "device/status_mailbox.h"
#include "gui/device_page.h"
#include "gui/file_dialogs.h"
#include "gui/gui_text.h"
#include "gui/mode_page.h"
#include "gui/panes/pane_common.h"
#include "gui/progress_strip.h"
#include "gui/qt_host.h"
#include "gui/recovery_dialogs.h"
#include "gui/results_page.h"
#include "gui/scan_saves_dialog.h"
#include "gui/scan_settings_dialog.h"
#include "gui/skin.h"
#include "persist/clone.h"
#include "recover/recovery_writer.h"
#include "scan/pipeline.h"

namespace salvor::gui {

namespace {
// The interval of Tick, so a scan that was stopped takes its finished layout up to this long
// afterwards.
constexpr int kTimerMs = 500;

// The diagnostic line naming the chosen mode.
const char* ModeTraceLine(uint32_t mode) {
  static constexpr const char* kLines[] = {"Recovery all file",     "Recovery del file",
                                           "Recovery part file",    "Recovery usb file",
                                           "Recovery recycle file", "Recovery disk file"};
  // Modes 1 to 6 index the table from zero, so mode 4 gives "Recovery usb file"; any other mode
  // gives an empty line.
  return mode >= 1 && mode <= 6 ? kLines[mode - 1] : "";
}
}  // namespace

MainWindow::MainWindow(QtHost& host, QWidget* parent) : QMainWindow(parent), host_(host) {
  app::ConnectViews(results_);
  // Opened files and the recovery folder go to the desktop, as the invoking user.
  recovery_.SetOpenLauncher(OpenInDesktop);
  setObjectName("mainWindow");
  setWindowTitle(ProgramTitle());
  setWindowIcon(ProgramIcon());
  // The host parents its dialogs to this window until the destructor sets the parent back to null.
  host_.SetDialogParent(this);

  pages_ = new QStackedWidget(this);
  mode_page_ = new ModePage(pages_);
  device_page_ = new DevicePage(next_settings_, pages_);
  results_page_ = new ResultsPage(results_, pages_);
  pages_->addWidget(mode_page_);
  pages_->addWidget(device_page_);
  pages_->addWidget(results_page_);
  setCentralWidget(pages_);
  resize(980, 660);

  connect(&host_, &QtHost::deviceLost, this, &MainWindow::OnDeviceLost);
  connect(&host_, &QtHost::endProcessingStarts, results_page_, &ResultsPage::OnEndProcessingStarts);
  connect(&host_, &QtHost::scanFinished, results_page_, &ResultsPage::OnScanFinished);
  connect(&host_, &QtHost::firstResults, results_page_, &ResultsPage::OnFirstResults);
  results_page_->Follow(host_);
  connect(mode_page_, &ModePage::startRequested, this, &MainWindow::StartFromModePage);
  connect(device_page_, &DevicePage::scanRequested, this, &MainWindow::ScanChosenTarget);
  connect(device_page_, &DevicePage::backRequested, this,
          [this] { pages_->setCurrentWidget(mode_page_); });
  connect(device_page_, &DevicePage::savedScansRequested, this, &MainWindow::ChooseSavedScan);
  connect(results_page_, &ResultsPage::backRequested, this, &MainWindow::BackFromResults);
  connect(results_page_, &ResultsPage::recoverRequested, this, &MainWindow::RecoverChecked);
  connect(results_page_, &ResultsPage::recoverItemRequested, this,
          [this](NodeRef ref) { recovery_.RecoverItem(results_, ref); });
  connect(results_page_, &ResultsPage::openItemRequested, this, &MainWindow::OpenItem);

  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &MainWindow::Tick);
  timer_->start(kTimerMs);

  // With the ShowDev setting on, the mode page is skipped and the device page opens in deep mode.
  if (SoftCfgOn(u"ShowDev"))
    StartFromModePage(kModeDeep);
  else
    pages_->setCurrentWidget(mode_page_);
}

MainWindow::~MainWindow() {
  // Stopping comes first so that no thread still uses the pages, the result set or the writer
  // while they are being deleted.
  StopAndWait();
  // The pages hold on to the result set and the recovery writer, which go before the
  // widgets this window owns.
  delete pages_;
  pages_ = nullptr;
  host_.SetDialogParent(nullptr);
}

QWidget* MainWindow::CurrentPage() const {
  return pages_->currentWidget();
}

bool MainWindow::WorkRunning() const {
  // listing_running_ is atomic because the listing thread clears it; the session covers scans.
  return (session_ && session_->Running()) || listing_running_.load();
}

void MainWindow::StartFromModePage(uint32_t mode) {
  mode_ = mode;
  Trace(ModeTraceLine(mode));
  device_page_->ShowForMode(mode);
  pages_->setCurrentWidget(device_page_);
}

void MainWindow::ScanChosenTarget() {
  std::u16string refusal;
  const std::optional<DeviceRequest> request = device_page_->RequestNow(refusal);
  // Without a request, the refusal text is shown and nothing starts.
  if (!request) {
    host_.ShowMessage(refusal);
    return;
  }
  switch (request->kind) {
    case DeviceRequest::Kind::kRecycleBin:
      StartListing(request->target);
      return;
    case DeviceRequest::Kind::kSavedScan: {
      // The save is continued where its target is now.
      const auto location = app::SavedScanLocation(request->save->entry, refusal);
      std::optional<ScanTarget> target;
      // The target lookup runs only when a location was found; either failure shows refusal and
      // stops here.
      if (location) target = app::TargetAtPath(*location, device_page_->Lists(), refusal);
      if (!target) {
        host_.ShowMessage(refusal);
        return;
      }
      target->save_path = request->save->data_path;
      const uint32_t mode = request->save->entry.scan_mode;
      // A saved mode outside 1..6 falls back to the window's current mode; for example, a save
      // with mode 0 scans with mode_.
      StartScanOf(mode >= 1 && mode <= 6 ? mode : mode_, *target);
      return;
    }
    case DeviceRequest::Kind::kScan:
      StartScanOf(mode_, request->target);
      return;
  }
}

bool MainWindow::StartScanOf(uint32_t mode, const ScanTarget& target) {
  // A listing that is still running refuses the scan with a wait message.
  if (listing_running_.load()) {
    host_.ShowMessage(GetText(u"WaitHandLastData"));
    return false;
  }
  // The listing has ended by this point, so the join returns at once and releases its thread.
  if (listing_.joinable()) listing_.join();
  std::shared_ptr<ScanSession> session;
  if (StartScan(mode, target, results_, next_settings_,
                app::FrontEndScanServices(/*main_window=*/true),
                session) != StartScanResult::kStarted)
    return false;
  // The window takes the session only when StartScan reports kStarted; setting work_started_ lets
  // Tick notice when it ends.
  session_ = std::move(session);
  results_page_->Strip()->Follow(session_);
  work_started_ = true;
  results_page_->BeginScan(true);
  pages_->setCurrentWidget(results_page_);
  return true;
}

void MainWindow::StartListing(const ScanTarget& target) {
  if (WorkRunning()) {
    host_.ShowMessage(GetText(u"WaitHandLastData"));
    return;
  }
  if (listing_.joinable()) listing_.join();
  work_started_ = true;
  listing_running_.store(true);
  // A listing has no session, so the strip follows nothing.
  results_page_->Strip()->Follow(nullptr);
  results_page_->BeginScan(false);
  pages_->setCurrentWidget(results_page_);
  // target is captured by value, so the thread keeps its own copy once this call returns.
  listing_ = std::thread([this, target] {
    ThreadScope scope("RecycleBinListing");
    std::u16string refusal;
    if (!app::ListRecycleBin(target, results_, refusal)) CurrentHost().ShowMessage(refusal);
    // The flag is cleared before ScanFinished, so a handler that calls WorkRunning already sees
    // the listing as over.
    listing_running_.store(false);
    CurrentHost().ScanFinished();
  });
}

void MainWindow::OnDeviceLost() {
  // One question at a time; the read loop reports again after every failed attempt.
  if (reconnect_open_) return;
  // The local copy keeps the session alive through the modal dialog, even if session_ is replaced
  // while the dialog is open.
  const std::shared_ptr<ScanSession> session = session_;
  // No prompt is shown without a session, for one already asked to stop, or for one that has
  // ended.
  if (!session || session->StopRequested() || !session->Running()) return;
  reconnect_open_ = true;
  ProgressStrip* strip = results_page_->Strip();
  // The strip stays paused while the question is open and is resumed whatever the answer.
  strip->Pause();
  const std::u16string description = session->device.description;
  const bool retry = host_.MessageDialog(description + u" " + GetText(u"UsbNeedRetry"),
                                         GetText(u"Cancel"), GetText(u"Retry"));
  if (retry) {
    // The read loop opens the device again and reads the block where it stopped.
    strip->Resume();
  } else {
    session->Stop();
    strip->Resume();
  }
  reconnect_open_ = false;
}

void MainWindow::Tick() {
  // A scan that was stopped ends without a finished message: the page still takes its
  // finished layout.
  if (work_started_ && !WorkRunning()) {
    work_started_ = false;
    // A listing that has finished is joined here, on the GUI thread, once its flag is clear.
    if (listing_.joinable()) listing_.join();
    results_page_->OnScanFinished();
  }
}

void MainWindow::BackFromResults() {
  if (session_ && session_->Running()) {
    // When the dialog answers true, the window stays on the results page and the scan goes on;
    // otherwise the scan is stopped and the strip resumed before going back.
    if (host_.MessageDialog(GetText(u"WaitScanMinute"), GetText(u"No"), GetText(u"Yes"))) return;
    session_->Stop();
    results_page_->Strip()->Resume();
  }
  pages_->setCurrentWidget(device_page_);
}

void MainWindow::OpenItem(NodeRef ref) {
  // A failed open only shows a notice.
  if (!recovery_.OpenItem(results_, ref)) ShowNotice(Text(u"OpenFileFailed"));
}

void MainWindow::RecoverChecked() {
  recovery_.RecoverSelected(results_);
  results_page_->UpdateSummary();
}

void MainWindow::ChooseSavedScan() {
  ScanSavesDialog dialog(ScanSaveStore::Default(), this);
  // The device page changes only when the dialog is accepted with a save chosen; cancelling keeps
  // the earlier choice.
  if (dialog.exec() == QDialog::Accepted && dialog.Chosen())
    device_page_->ChooseSave(*dialog.Chosen());
}

void MainWindow::StopAndWait() {
  if (session_ && session_->Running()) session_->Stop();
  // The threads may still ask the user something on their way out: the window answers
  // while it waits, and never blocks on them.
  while (WorkRunning()) {
    // Each pass handles events for at most 50 ms and then sleeps 10 ms, until no scan or listing
    // is running.
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
  // These joins run only after WorkRunning is false, so neither waits on a thread that still needs
  // the GUI.
  if (session_) session_->Join();
  if (listing_.joinable()) listing_.join();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window closes only when the dialog answers true; otherwise the event is ignored and the
  // window stays open.
  if (!host_.MessageDialog(GetText(u"SureQuit"), GetText(u"Cancel"), GetText(u"Exit"))) {
    event->ignore();
    return;
  }
  // The destructor runs StopAndWait again, and after this call it finds nothing running.
  StopAndWait();
  event->accept();
}

}  // namespace salvor::gui
