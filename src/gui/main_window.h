// The main window: the mode page, the device page and the results page stacked in one
// place, one visible at a time; the scan events the engine raises; the reconnect prompt
// of a lost device; and the question before closing.
#pragma once

#include <QMainWindow>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "recover/recovery_writer.h"
#include "results/result_set.h"
#include "scan/scan_request.h"

class QStackedWidget;
class QTimer;

namespace salvor::gui {

class DevicePage;
class ModePage;
class QtHost;
class ResultsPage;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(QtHost& host, QWidget* parent = nullptr);
  ~MainWindow() override;

  ModePage* Modes() const { return mode_page_; }
  DevicePage* Devices() const { return device_page_; }
  ResultsPage* Results() const { return results_page_; }
  // What this window's scans list, and its recovery writer.
  ResultSet& Found() { return results_; }
  RecoveryWriter& Recovery() { return recovery_; }
  // What this window's next scan starts with; its settings dialog edits it.
  NextScanSettings& ScanSettingsNext() { return next_settings_; }
  QWidget* CurrentPage() const;
  uint32_t Mode() const { return mode_; }
  // Whether a scan or listing started here has not ended yet.
  bool WorkRunning() const;
  // The scan started here last (null before the first).
  std::shared_ptr<ScanSession> Session() const { return session_; }

  // The steps behind the pages' buttons.
  void StartFromModePage(uint32_t mode);
  void ScanChosenTarget();
  void BackFromResults();
  void RecoverChecked();
  // Opens the saved-scans dialog and hands the chosen save to the device page.
  void ChooseSavedScan();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void OnDeviceLost();
  bool StartScanOf(uint32_t mode, const ScanTarget& target);
  void StartListing(const ScanTarget& target);
  void Tick();
  // Ends the work in hand, keeping the window responsive while the threads finish.
  void StopAndWait();

  void OpenItem(NodeRef ref);

  // Borrowed by the pages, which the destructor removes before these go.
  ResultSet results_;
  RecoveryWriter recovery_;
  NextScanSettings next_settings_;
  QtHost& host_;
  // The scan this window started last; the window pauses, stops and waits for it.
  std::shared_ptr<ScanSession> session_;
  QStackedWidget* pages_ = nullptr;
  ModePage* mode_page_ = nullptr;
  DevicePage* device_page_ = nullptr;
  ResultsPage* results_page_ = nullptr;
  QTimer* timer_ = nullptr;
  uint32_t mode_ = kModeDeep;
  bool work_started_ = false;
  bool reconnect_open_ = false;
  std::thread listing_;
  std::atomic<bool> listing_running_{false};
};

}  // namespace salvor::gui
