// The command line's Host: asks on the terminal when there is one, otherwise answers
// with the first button (Cancel, Exit: the choice that never risks more than it must).
// Of the events it keeps only the one a command reports: the device being lost.
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "base/host.h"

namespace salvor::cli {

class ProgressDisplay;

class TerminalHost final : public Host {
 public:
  // `in` and `out` are the prompt's streams; `interactive` says whether a person answers.
  TerminalHost(std::FILE* in, std::FILE* out, bool interactive);

  bool MessageDialog(const std::u16string& text, const std::u16string& first_button,
                     const std::u16string& second_button) override;
  void ShowMessage(const std::u16string& text) override;
  // The image path given on the command line (SetImagePath), nothing without one.
  std::optional<std::u16string> AskImagePath() override;
  // Redraws the copy display (SetCopyDisplay) until the copy ends; Ctrl-C stops the copy.
  void ShowCopyProgress(RecoveryRequest& request, const std::function<bool()>& finished) override;
  void DeviceLost() override;

  // What AskImagePath answers while a command runs; nothing afterwards.
  void SetImagePath(std::optional<std::u16string> path);
  // The display ShowCopyProgress redraws; null: it returns at once.
  void SetCopyDisplay(ProgressDisplay* display);
  // Whether the device was reported lost since the last call.
  bool TakeDeviceLost();

 private:
  std::FILE* in_;
  std::FILE* out_;
  bool interactive_;
  std::mutex prompt_mutex_;  // one question on the terminal at a time
  std::mutex answers_mutex_;
  std::optional<std::u16string> image_path_;
  ProgressDisplay* copy_display_ = nullptr;
  std::atomic<bool> device_lost_{false};
};

}  // namespace salvor::cli
