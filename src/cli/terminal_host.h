// The command line's Host: asks on the terminal when there is one, otherwise answers
// with the first button (Cancel, Exit: the choice that never risks more than it must).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "base/host.h"

namespace salvor::cli {

struct WindowMessage {
  bool to_result_window = false;
  uint32_t message = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;
};

class TerminalHost final : public Host {
 public:
  // `in` and `out` are the prompt's streams; `interactive` says whether a person answers.
  TerminalHost(std::FILE* in, std::FILE* out, bool interactive);

  bool MessageDialog(const std::u16string& text, const std::u16string& first_button,
                     const std::u16string& second_button) override;
  void ShowMessage(const std::u16string& text) override;
  void PostMainMessage(uint32_t message, uint64_t wparam, uint64_t lparam) override;
  void PostResultMessage(uint32_t message, uint64_t wparam, uint64_t lparam) override;

  // The command's loop takes the posted messages in order.
  std::optional<WindowMessage> TakeMessage();

 private:
  std::FILE* in_;
  std::FILE* out_;
  bool interactive_;
  std::mutex prompt_mutex_;  // one question on the terminal at a time
  std::mutex queue_mutex_;
  std::deque<WindowMessage> queue_;
};

}  // namespace salvor::cli
