// The desktop program's Host. Messages the engine posts become queued signals that the
// GUI thread receives in order; questions asked from a worker are answered on the GUI
// thread while the worker waits (a blocking-queued call), questions asked on the GUI
// thread are answered directly. The GUI thread itself never waits for a worker here.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "base/host.h"

namespace salvor::gui {

class QtHost : public QObject, public Host {
  Q_OBJECT

 public:
  // Answers a two-button question: true for the second button.
  using Prompt = std::function<bool(const std::u16string& text, const std::u16string& first,
                                    const std::u16string& second)>;
  using Notice = std::function<void(const std::u16string& text)>;

  // Installs itself as the process's host; the destructor removes it.
  explicit QtHost(QObject* parent = nullptr);
  ~QtHost() override;

  // The window the dialogs are centred on.
  void SetDialogParent(QWidget* parent) { dialog_parent_ = parent; }
  // Replace the modal message dialog (an empty function restores it).
  void SetPrompt(Prompt prompt) { prompt_ = std::move(prompt); }
  void SetNotice(Notice notice) { notice_ = std::move(notice); }

  bool MessageDialog(const std::u16string& text, const std::u16string& first_button,
                     const std::u16string& second_button) override;
  void ShowMessage(const std::u16string& text) override;
  void PostMainMessage(uint32_t message, uint64_t wparam, uint64_t lparam) override;
  void PostResultMessage(uint32_t message, uint64_t wparam, uint64_t lparam) override;
  void PostWindowMessage(uint64_t window, uint32_t message, uint64_t wparam,
                         uint64_t lparam) override;

 signals:
  // Emitted on the GUI thread from its event loop, after the poster has moved on.
  void mainMessage(quint32 message, quint64 wparam, quint64 lparam);
  // `window` 0 is every result window.
  void resultMessage(quint64 window, quint32 message, quint64 wparam, quint64 lparam);

 private:
  bool AskHere(const std::u16string& text, const std::u16string& first,
               const std::u16string& second);
  void TellHere(const std::u16string& text);

  QPointer<QWidget> dialog_parent_;
  Prompt prompt_;
  Notice notice_;
};

}  // namespace salvor::gui
