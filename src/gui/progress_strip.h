// The scan progress strip: the bar, a caption and two text lines from the status mailbox,
// the pause/continue button and the save-progress button ("Pause" and "Stop" when the
// edition clones).
#pragma once

#include <QWidget>
#include <memory>

#include "scan/progress.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace salvor {
struct ScanSession;
}

namespace salvor::gui {

class ProgressStrip : public QWidget {
  Q_OBJECT

 public:
  explicit ProgressStrip(QWidget* parent = nullptr);

  // The scan the buttons act on and whose clock the time line shows (none for a listing).
  void Follow(std::shared_ptr<ScanSession> session) { session_ = std::move(session); }
  // A new scan or listing starts: the bar at 0, the buttons in their running captions.
  void Begin(bool scan);
  // The end-of-scan processing runs: its caption, no more pausing or saving.
  void ShowEndProcessing();
  void Finish();

  // The pause path: the scan's state and clock, and the caption.
  void Pause();
  void Resume();
  bool Paused() const { return paused_; }
  // "SaveProgress": saves the scan while it is paused, then puts it back as it was.
  void SaveProgress();
  // Reads the mailbox and redraws (the timer calls it).
  void Poll();

  QPushButton* PauseButton() const { return pause_; }
  QPushButton* SecondButton() const { return second_; }
  QString Lines() const;

 private:
  void SetPauseCaption();

  QLabel* caption_ = nullptr;
  QLabel* line1_ = nullptr;
  QLabel* line2_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* pause_ = nullptr;
  QPushButton* second_ = nullptr;
  QPushButton* analyse_ = nullptr;
  QTimer* timer_ = nullptr;
  std::shared_ptr<ScanSession> session_;
  StatusRecord last_;
  RemainingTime remaining_;
  bool paused_ = false;
  bool cloning_ = false;
};

}  // namespace salvor::gui
