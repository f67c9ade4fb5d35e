#include "gui/qt_host.h"

#include <QThread>

#include "gui/gui_text.h"
#include "gui/message_dialog.h"

namespace salvor::gui {

QtHost::QtHost(QObject* parent) : QObject(parent) {
  InstallHost(this);
}

QtHost::~QtHost() {
  InstallHost(nullptr);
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
  if (QThread::currentThread() == thread()) return AskHere(text, first_button, second_button);
  // A worker waits for the answer; the GUI thread shows the dialog in its own loop.
  bool answer = false;
  QMetaObject::invokeMethod(
      this, [&] { answer = AskHere(text, first_button, second_button); },
      Qt::BlockingQueuedConnection);
  return answer;
}

void QtHost::ShowMessage(const std::u16string& text) {
  if (QThread::currentThread() == thread()) {
    TellHere(text);
    return;
  }
  QMetaObject::invokeMethod(
      this, [&] { TellHere(text); }, Qt::BlockingQueuedConnection);
}

// Change and progress messages are posted, never sent: a worker may post while it holds
// the results lock, and a receiver that reads the results on receipt would otherwise wait
// for that worker while the worker waits for it.
// The signal itself is emitted later on the GUI thread, so that every receiver gets it
// there whatever the thread that posted and however it connected.
void QtHost::PostMainMessage(uint32_t message, uint64_t wparam, uint64_t lparam) {
  QMetaObject::invokeMethod(
      this, [this, message, wparam, lparam] { emit mainMessage(message, wparam, lparam); },
      Qt::QueuedConnection);
}

void QtHost::PostResultMessage(uint32_t message, uint64_t wparam, uint64_t lparam) {
  PostWindowMessage(0, message, wparam, lparam);
}

void QtHost::PostWindowMessage(uint64_t window, uint32_t message, uint64_t wparam,
                               uint64_t lparam) {
  QMetaObject::invokeMethod(
      this,
      [this, window, message, wparam, lparam] {
        emit resultMessage(window, message, wparam, lparam);
      },
      Qt::QueuedConnection);
}

}  // namespace salvor::gui
