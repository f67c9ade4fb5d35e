/*
 * Bridges the engine's Host calls to Qt. Questions go through OnGuiThread, which runs them in
 * place when already on the GUI thread; otherwise it blocks the calling worker on a
 * blocking-queued call until the dialog is answered. Events go through Queue, which posts a lambda
 * that emits the matching signal from the GUI thread's event loop, so signals arrive in the order
 * they were raised. Prompt and notice replacements, when set, take the place of the modal message
 * dialog in AskHere and TellHere.
 */
#include "gui/qt_host.h"

#include <QThread>

#include "gui/file_dialogs.h"
#include "gui/gui_text.h"
#include "gui/message_dialog.h"
#include "gui/recovery_dialogs.h"
#include "gui/scan_settings_dialog.h"

namespace salvor::gui {

QtHost::QtHost(QObject* parent) : QObject(parent) {
  InstallHost(this);
}

QtHost::~QtHost() {
  InstallHost(nullptr);
}

void QtHost::OnGuiThread(const std::function<void()>& ask) {
  // A blocking-queued call to an object living on the calling thread would wait for an event loop
  // that cannot run, so the GUI thread answers directly.
  if (QThread::currentThread() == thread()) {
    ask();
    return;
  }
  // A worker waits for the answer; the GUI thread shows the dialog in its own loop.
  QMetaObject::invokeMethod(this, ask, Qt::BlockingQueuedConnection);
}

bool QtHost::AskHere(const std::u16string& text, const std::u16string& first,
                     const std::u16string& second) {
  if (prompt_) return prompt_(text, first, second);
  return MessageDialog::Ask(dialog_parent_, ToQString(text), ToQString(first), ToQString(second));
}

void QtHost::TellHere(const std::u16string& text) {
  if (notice_) {
    notice_(text);
    return;
  }
  MessageDialog::Tell(dialog_parent_, ToQString(text));
}

bool QtHost::MessageDialog(const std::u16string& text, const std::u16string& first_button,
                           const std::u16string& second_button) {
  bool answer = false;
  // Capturing the locals by reference holds because OnGuiThread returns only after the lambda has
  // run, in either branch.
  OnGuiThread([&] { answer = AskHere(text, first_button, second_button); });
  return answer;
}

void QtHost::ShowMessage(const std::u16string& text) {
  OnGuiThread([&] { TellHere(text); });
}

EditAnswer QtHost::EditScanSettings(ScanSettings& settings) {
  EditAnswer answer = EditAnswer::kCancelled;
  OnGuiThread([&] {
    ScanSettingsDialog dialog(settings, dialog_parent_);
    // Both tests must pass: a dialog closed with Accepted but holding no accepted settings leaves
    // `settings` untouched and answers kCancelled.
    if (dialog.exec() != QDialog::Accepted || !dialog.Accepted()) return;
    settings = *dialog.Accepted();
    answer = EditAnswer::kAccepted;
  });
  return answer;
}

std::optional<std::u16string> QtHost::AskImagePath() {
  std::optional<std::u16string> path;
  OnGuiThread([&] {
    const QString chosen =
        ChooseSaveFile(dialog_parent_, Text(u"CloneSavePath"), Text(u"GuiImageFilter"));
    // An empty name means the file dialog was cancelled, so the answer stays empty.
    if (!chosen.isEmpty()) path = FromQString(chosen);
  });
  return path;
}

bool QtHost::AskSaveChoice(SaveChoice& choice,
                           const std::function<std::u16string(const SaveChoice&)>& check) {
  bool accepted = false;
  OnGuiThread([&] {
    RecoveryTargetDialog dialog(choice, check, dialog_parent_);
    // Choice() is set only when the folder passed the check, so a rejected dialog leaves `choice`
    // as the caller gave it.
    if (dialog.exec() != QDialog::Accepted || !dialog.Choice()) return;
    choice = *dialog.Choice();
    accepted = true;
  });
  return accepted;
}

void QtHost::ShowCopyProgress(RecoveryRequest& request, const std::function<bool()>& finished) {
  OnGuiThread([&] {
    // If the copy has already finished when the GUI thread gets here, no dialog is shown.
    // Otherwise exec blocks until the dialog's poll sees finished().
    if (finished()) return;
    CopyProgressDialog dialog(request, finished, dialog_parent_);
    dialog.exec();
  });
}

// Events are queued, never sent: a worker may raise one while it holds the results lock,
// and a receiver that reads the results on receipt would otherwise wait for that worker
// while the worker waits for it. The signal itself is emitted later on the GUI thread, so
// that every receiver gets it there whatever the thread that raised it and however it
// connected.
void QtHost::Queue(std::function<void()> emit_signal) {
  QMetaObject::invokeMethod(this, std::move(emit_signal), Qt::QueuedConnection);
}

void QtHost::EndProcessingStarts() {
  Queue([this] { emit endProcessingStarts(); });
}
void QtHost::DeviceLost() {
  Queue([this] { emit deviceLost(); });
}
void QtHost::ScanFinished() {
  Queue([this] { emit scanFinished(); });
}
void QtHost::FirstResults() {
  Queue([this] { emit firstResults(); });
}

void QtHost::DirectoryOpened(ListenerId window, uint32_t slot_ref, uint32_t number) {
  // The lambdas capture by value because Queue returns before they run, so references to the
  // arguments would dangle.
  Queue([=, this] { emit directoryOpened(window, slot_ref, number); });
}
void QtHost::CheckChanged(ListenerId window, uint32_t slot_ref, uint32_t number) {
  Queue([=, this] { emit checkChanged(window, slot_ref, number); });
}
void QtHost::NodeRenamed(ListenerId window, uint32_t slot_ref, uint32_t number) {
  Queue([=, this] { emit nodeRenamed(window, slot_ref, number); });
}
void QtHost::ThumbnailReady(ListenerId window, uint32_t slot_ref, uint32_t number) {
  Queue([=, this] { emit thumbnailReady(window, slot_ref, number); });
}
void QtHost::ResultsRebuilt(ListenerId window, uint32_t slot) {
  Queue([=, this] { emit resultsRebuilt(window, slot); });
}
void QtHost::SlotAdded(ListenerId window, uint32_t slot) {
  Queue([=, this] { emit slotAdded(window, slot); });
}
void QtHost::CarvedFileAdded(ListenerId window) {
  Queue([=, this] { emit carvedFileAdded(window); });
}
void QtHost::DisplayModeChanged(ListenerId window, int32_t mode) {
  Queue([=, this] { emit displayModeChanged(window, mode); });
}
void QtHost::FilterReady(ListenerId window, uint32_t last_slot) {
  Queue([=, this] { emit filterReady(window, last_slot); });
}

}  // namespace salvor::gui
