/*
 * Shows a running scan's progress as a caption, two text lines and a percentage bar, refreshed
 * from the session's status mailbox every half second while the poll timer runs. Begin resets the
 * display and starts the timer, ShowEndProcessing locks the buttons while results are built, and
 * Finish polls one last time and stops. The pause button pauses and resumes the session held in
 * session_. The second button stops that session in the clone edition and otherwise saves
 * progress, pausing the scan until its threads are idle.
 */
#include "gui/progress_strip.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/scan_control.h"
#include "base/host.h"
#include "device/status_mailbox.h"
#include "gui/gui_text.h"
#include "scan/pipeline.h"

namespace salvor::gui {

namespace {
constexpr int kPollMs = 500;
// How long a save waits for a paused scan's threads to finish the block in hand.
constexpr int kIdleWaitMs = 20000;
}  // namespace

ProgressStrip::ProgressStrip(QWidget* parent) : QWidget(parent) {
  setObjectName("progressStrip");
  // Read once: it fixes the second button's role and the pause button's wording for the strip's
  // life.
  cloning_ = app::CloneEdition();
  caption_ = new QLabel(this);
  caption_->setObjectName("progressCaption");
  QFont bold = caption_->font();
  bold.setBold(true);
  caption_->setFont(bold);
  line1_ = new QLabel(this);
  line1_->setObjectName("progressLine1");
  line2_ = new QLabel(this);
  line2_->setObjectName("progressLine2");
  bar_ = new QProgressBar(this);
  bar_->setObjectName("progressBar");
  bar_->setRange(0, 100);
  pause_ = new QPushButton(this);
  pause_->setObjectName("pauseButton");
  second_ = new QPushButton(Text(cloning_ ? u"Stop" : u"SaveProgress"), this);
  second_->setObjectName("saveProgressButton");
  analyse_ = new QPushButton(Text(u"BtnAnalyseData"), this);
  analyse_->setObjectName("analyseButton");
  analyse_->hide();
  SetPauseCaption();
  connect(pause_, &QPushButton::clicked, this, [this] { paused_ ? Resume() : Pause(); });
  connect(second_, &QPushButton::clicked, this, [this] {
    if (cloning_) {
      if (session_) session_->Stop();
    } else {
      SaveProgress();
    }
  });

  auto* text = new QVBoxLayout;
  text->addWidget(caption_);
  text->addWidget(line1_);
  text->addWidget(line2_);
  text->addWidget(bar_);
  auto* buttons = new QVBoxLayout;
  buttons->addWidget(pause_);
  buttons->addWidget(second_);
  buttons->addWidget(analyse_);
  buttons->addStretch();
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(text, 1);
  layout->addLayout(buttons);

  timer_ = new QTimer(this);
  timer_->setInterval(kPollMs);
  connect(timer_, &QTimer::timeout, this, &ProgressStrip::Poll);
}

void ProgressStrip::SetPauseCaption() {
  if (cloning_)
    pause_->setText(Text(paused_ ? u"Continue" : u"Pause"));
  else
    pause_->setText(Text(paused_ ? u"ContinueScan" : u"PauseScan"));
}

void ProgressStrip::Begin(bool scan) {
  // The previous run's last record and remaining-time estimate are cleared; pause and save are
  // enabled only when scan is true.
  paused_ = false;
  last_ = StatusRecord{};
  remaining_.Forget();
  bar_->setValue(0);
  caption_->setText(Text(scan ? u"WaitScanData" : u"WaitPrepairData"));
  line1_->clear();
  line2_->clear();
  SetPauseCaption();
  pause_->setEnabled(scan);
  second_->setEnabled(scan);
  timer_->start();
}

void ProgressStrip::ShowEndProcessing() {
  pause_->setEnabled(false);
  second_->setEnabled(false);
  caption_->setText(Text(u"HandFoundInfo"));
}

void ProgressStrip::Finish() {
  // One last poll takes the records posted since the previous tick before the timer stops.
  Poll();
  timer_->stop();
  pause_->setEnabled(false);
  second_->setEnabled(false);
}

void ProgressStrip::Pause() {
  // Pausing needs a session that is running; a repeat press while already paused does nothing.
  if (paused_ || !session_ || session_->State() != kScanRunning) return;
  session_->Pause();
  paused_ = true;
  SetPauseCaption();
}

void ProgressStrip::Resume() {
  if (!paused_) return;
  // paused_ is cleared even without a session, so the caption goes back to its pause wording.
  if (session_) session_->Resume();
  paused_ = false;
  SetPauseCaption();
}

void ProgressStrip::SaveProgress() {
  const std::shared_ptr<ScanSession> session = session_;
  const bool was_paused = paused_;
  const auto save = session ? session->services.save_scan : nullptr;
  // Saving needs a session with a save service and a scan that is running or already paused;
  // otherwise the error message is shown.
  if (!session || !save || (!paused_ && session->State() != kScanRunning)) {
    CurrentHost().ShowMessage(GetText(u"SaveScanErr"));
    return;
  }
  // Through the pause path, so that the caption and the clock know the scan waits.
  Pause();
  // The block in hand is finished first; the window keeps drawing meanwhile.
  QElapsedTimer waited;
  waited.start();
  QEventLoop loop;
  QTimer check;
  // Checked every 20 ms: the wait ends when the threads are idle, when the scan leaves the paused
  // state, or after 20 seconds.
  connect(&check, &QTimer::timeout, &loop, [&] {
    if (PausedScanIdle(*session) || session->State() != kScanPaused ||
        waited.elapsed() > kIdleWaitMs)
      loop.quit();
  });
  check.start(20);
  // User input is held back while painting goes on; if the threads are already idle, the loop is
  // skipped.
  if (!PausedScanIdle(*session)) loop.exec(QEventLoop::ExcludeUserInputEvents);
  // A save is tried only when the threads are idle, so a timeout or a state change counts as
  // failure.
  const bool saved = PausedScanIdle(*session) && save(*session);
  CurrentHost().ShowMessage(GetText(saved ? u"SaveScanOK" : u"SaveScanErr"));
  // Back as it was: a running scan runs on, with the saving time counted as paused.
  if (!was_paused) Resume();
}

void ProgressStrip::Poll() {
  StatusRecord record;
  bool fresh = false;
  // Drains every queued record and keeps only the newest.
  while (session_ && session_->status->Take(record)) {
    last_ = record;
    fresh = true;
  }
  // While paused, the display is left as it is unless a new record came.
  if (paused_ && !fresh) return;
  if (last_.Kind() == kStatusEmpty) return;
  const StatusView view = DescribeStatus(last_, ScanTiming(session_.get()), remaining_);
  if (!view.caption.empty()) caption_->setText(ToQString(view.caption));
  // The view's first line goes to line1 and the rest to line2, separated by four spaces: lines {a,
  // b, c} give line1 "a" and line2 "b    c".
  line1_->setText(view.lines.size() > 0 ? ToQString(view.lines[0]) : QString());
  QStringList rest;
  for (size_t i = 1; i < view.lines.size(); ++i) rest << ToQString(view.lines[i]);
  line2_->setText(rest.join(QStringLiteral("    ")));
  // The bar keeps its value when the view carries no percent.
  if (view.percent) bar_->setValue(static_cast<int>(*view.percent));
}

QString ProgressStrip::Lines() const {
  return caption_->text() + '\n' + line1_->text() + '\n' + line2_->text();
}

}  // namespace salvor::gui
