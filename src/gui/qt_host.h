// The desktop program's Host. Every event the engine raises becomes a queued signal that
// the GUI thread receives in order; questions asked from a worker are answered on the GUI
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
  EditAnswer EditScanSettings(ScanSettings& settings) override;
  std::optional<std::u16string> AskImagePath() override;
  bool AskSaveChoice(SaveChoice& choice,
                     const std::function<std::u16string(const SaveChoice&)>& check) override;
  void ShowCopyProgress(RecoveryRequest& request, const std::function<bool()>& finished) override;

  void EndProcessingStarts() override;
  void DeviceLost() override;
  void ScanFinished() override;
  void FirstResults() override;

  void DirectoryOpened(ListenerId window, uint32_t slot_ref, uint32_t number) override;
  void CheckChanged(ListenerId window, uint32_t slot_ref, uint32_t number) override;
  void NodeRenamed(ListenerId window, uint32_t slot_ref, uint32_t number) override;
  void ThumbnailReady(ListenerId window, uint32_t slot_ref, uint32_t number) override;
  void ResultsRebuilt(ListenerId window, uint32_t slot) override;
  void SlotAdded(ListenerId window, uint32_t slot) override;
  void CarvedFileAdded(ListenerId window) override;
  void DisplayModeChanged(ListenerId window, int32_t mode) override;
  void FilterReady(ListenerId window, uint32_t last_slot) override;

 signals:
  // Emitted on the GUI thread from its event loop, after the worker that raised the event
  // has moved on. `window` is the result window the change is for.
  void endProcessingStarts();
  void deviceLost();
  void scanFinished();
  void firstResults();
  void directoryOpened(quint64 window, quint32 slotRef, quint32 number);
  void checkChanged(quint64 window, quint32 slotRef, quint32 number);
  void nodeRenamed(quint64 window, quint32 slotRef, quint32 number);
  void thumbnailReady(quint64 window, quint32 slotRef, quint32 number);
  void resultsRebuilt(quint64 window, quint32 slot);
  void slotAdded(quint64 window, quint32 slot);
  void carvedFileAdded(quint64 window);
  void displayModeChanged(quint64 window, qint32 mode);
  void filterReady(quint64 window, quint32 lastSlot);

 private:
  // Runs `ask` on the GUI thread, the caller waiting for it.
  void OnGuiThread(const std::function<void()>& ask);
  // Runs `emit_signal` later on the GUI thread; the caller never waits.
  void Queue(std::function<void()> emit_signal);
  bool AskHere(const std::u16string& text, const std::u16string& first,
               const std::u16string& second);
  void TellHere(const std::u16string& text);

  QPointer<QWidget> dialog_parent_;
  Prompt prompt_;
  Notice notice_;
};

}  // namespace salvor::gui
