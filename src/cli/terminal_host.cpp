#include "cli/terminal_host.h"

#include <string>

#include "base/strings.h"

namespace salvor::cli {

TerminalHost::TerminalHost(std::FILE* in, std::FILE* out, bool interactive)
    : in_(in), out_(out), interactive_(interactive) {}

bool TerminalHost::MessageDialog(const std::u16string& text, const std::u16string& first_button,
                                 const std::u16string& second_button) {
  std::lock_guard lock(prompt_mutex_);
  const std::string first = Utf16ToUtf8(first_button);
  const std::string second = Utf16ToUtf8(second_button);
  std::fprintf(out_, "%s\n", Utf16ToUtf8(text).c_str());
  if (!interactive_) {
    std::fprintf(out_, "[%s]\n", first.c_str());
    std::fflush(out_);
    return false;
  }
  for (;;) {
    std::fprintf(out_, "1) %s  2) %s  > ", first.c_str(), second.c_str());
    std::fflush(out_);
    char line[64];
    if (!std::fgets(line, sizeof line, in_)) return false;  // end of input: first button
    if (line[0] == '1') return false;
    if (line[0] == '2') return true;
  }
}

void TerminalHost::ShowMessage(const std::u16string& text) {
  std::lock_guard lock(prompt_mutex_);
  std::fprintf(out_, "%s\n", Utf16ToUtf8(text).c_str());
  std::fflush(out_);
}

void TerminalHost::PostMainMessage(uint32_t message, uint64_t wparam, uint64_t lparam) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back({false, message, wparam, lparam});
}

void TerminalHost::PostResultMessage(uint32_t message, uint64_t wparam, uint64_t lparam) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back({true, message, wparam, lparam});
}

std::optional<WindowMessage> TerminalHost::TakeMessage() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  WindowMessage m = queue_.front();
  queue_.pop_front();
  return m;
}

}  // namespace salvor::cli
