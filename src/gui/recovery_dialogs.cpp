/*
 * Provides two modal windows for the recovery writer and a helper to open its output.
 * RecoveryTargetDialog edits a copy of the default SaveChoice and refuses to close until the
 * folder is non-empty and the caller's check returns no refusal; Choice() holds the result only
 * after that. CopyProgressDialog polls the shared RecoveryRequest every 100 ms for a snapshot and
 * for the caller's finished() test, and closes itself when the copy ends. Its Cancel only asks the
 * worker to stop.
 */
#include "gui/recovery_dialogs.h"

#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "gui/file_dialogs.h"
#include "gui/gui_text.h"
#include "gui/message_dialog.h"
#include "gui/skin.h"
#include "platform/platform.h"

namespace salvor::gui {

RecoveryTargetDialog::RecoveryTargetDialog(const SaveChoice& defaults, SaveFolderCheck check,
                                           QWidget* parent)
    : QDialog(parent), defaults_(defaults), check_(std::move(check)) {
  setObjectName("recoveryTargetDialog");
  setWindowTitle(Text(u"Recover"));
  auto* label = new QLabel(Text(u"SelSaveDir"), this);
  folder_ = new QLineEdit(ToQString(defaults.folder), this);
  folder_->setObjectName("recoveryFolder");
  auto* browse = new QPushButton(Text(u"SelDir"), this);
  connect(browse, &QPushButton::clicked, this, [this] {
    // The browser starts at the typed folder; cancelling it returns an empty string and leaves the
    // field as it was.
    const QString chosen = ChooseFolder(this, Text(u"SelPath"), folder_->text());
    if (!chosen.isEmpty()) folder_->setText(chosen);
  });
  auto* row = new QHBoxLayout;
  row->addWidget(folder_, 1);
  row->addWidget(browse);
  auto* hint = new QLabel(Text(u"SaveOtherPart"), this);
  hint->setWordWrap(true);
  policy_ = new QComboBox(this);
  policy_->setObjectName("readErrorPolicy");
  policy_->addItem(Text(u"GuiReadErrEmpty"), kEmptyFileOnError);
  policy_->addItem(Text(u"GuiReadErrKeep"), kKeepCopiedOnError);
  policy_->addItem(Text(u"GuiReadErrZeros"), kZerosOnError);
  // If the default matches none of the three item values, findData gives -1 and the box starts
  // with nothing selected.
  policy_->setCurrentIndex(policy_->findData(defaults.on_read_error));
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(Text(u"GuiOk"), QDialogButtonBox::AcceptRole)->setObjectName("okButton");
  buttons->addButton(Text(u"Cancel"), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addLayout(row);
  layout->addWidget(hint);
  layout->addWidget(new QLabel(Text(u"GuiOnReadError"), this));
  layout->addWidget(policy_);
  layout->addWidget(buttons);
  resize(520, height());
}

void RecoveryTargetDialog::accept() {
  // Starting from the defaults keeps every field the dialog does not edit.
  SaveChoice choice = defaults_;
  // Trimming first means a folder made only of spaces is refused as empty.
  choice.folder = FromQString(folder_->text().trimmed());
  choice.on_read_error = policy_->currentData().toUInt();
  if (choice.folder.empty()) {
    MessageDialog::Tell(this, Text(u"NeedSaveDir"));
    return;
  }
  // The dialog stays open while the folder is refused.
  if (check_) {
    const std::u16string refusal = check_(choice);
    if (!refusal.empty()) {
      MessageDialog::Tell(this, ToQString(refusal));
      return;
    }
  }
  choice_ = choice;
  QDialog::accept();
}

CopyProgressDialog::CopyProgressDialog(RecoveryRequest& request, std::function<bool()> finished,
                                       QWidget* parent)
    : QDialog(parent), request_(request), finished_(std::move(finished)) {
  setObjectName("copyProgressDialog");
  setWindowTitle(Text(u"WaitRecoverData"));
  setModal(true);
  text_ = new QLabel(Text(u"WaitRecoverData"), this);
  text_->setMinimumWidth(420);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  auto* cancel = new QPushButton(Text(u"Cancel"), this);
  cancel->setObjectName("cancelButton");
  connect(cancel, &QPushButton::clicked, this, &CopyProgressDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text_);
  layout->addWidget(bar_);
  layout->addWidget(cancel, 0, Qt::AlignRight);
  // This timestamp, in whole seconds, is the base for the elapsed time shown in the text.
  started_ = QDateTime::currentSecsSinceEpoch();
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &CopyProgressDialog::Poll);
  timer->start(100);
}

void CopyProgressDialog::Poll() {
  CopyProgress progress;
  if (request_.TakeSnapshot(progress)) {
    const auto elapsed =
        static_cast<uint64_t>(std::max<qint64>(0, QDateTime::currentSecsSinceEpoch() - started_));
    text_->setText(ToQString(CopyProgressText(progress, elapsed)));
    // With no known total the bar keeps its last value; otherwise, for example, 512 MiB done of
    // 2048 MiB sets it to 25.
    if (progress.total_bytes > 0)
      bar_->setValue(static_cast<int>(progress.done_bytes * 100 / progress.total_bytes));
  }
  // This is the only place the dialog closes, so the host's exec returns once the copy is over,
  // whether it was stopped or ran to the end.
  if (finished_()) QDialog::accept();
}

// In QDialog, Escape and the title-bar close also reach this override, so none of them hides the
// dialog directly.
void CopyProgressDialog::reject() {
  // The worker stops after the chunk in hand; the dialog closes once it has.
  request_.state.store(kCopyStopRequested);
}

bool OpenInDesktop(const std::u16string& path) {
  // Run as root for someone else, the opener must run as that user, in their session.
  if (platform::InvokingUser()) return platform::OpenWithDefaultApp(path);
  // QUrl::fromLocalFile turns the path into a file URL, so spaces and other special characters in
  // it survive.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(ToQString(path)));
}

}  // namespace salvor::gui
