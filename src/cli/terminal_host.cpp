/*
 * Implements the command line's Host. Dialogs and messages are printed on the output stream, and a
 * dialog reads a numbered reply from the input stream only when interactive; otherwise it prints
 * the first button and takes it. The command sets the image path and the copy display before the
 * engine asks for them, and ShowCopyProgress redraws that display until the copy's own callback
 * reports the end. prompt_mutex_ keeps one question on the terminal at a time and answers_mutex_
 * guards the values the command sets. The device-lost flag is an atomic the engine raises and
 * WaitForScanWorkers takes.
 */
#include "cli/terminal_host.h"

#include <string>

#include "base/strings.h"
#include "cli/progress_display.h"
#include "cli/worker_wait.h"
#include "platform/platform.h"
#include "recover/recovery_writer.h"

namespace salvor::cli {

TerminalHost::TerminalHost(std::FILE* in, std::FILE* out, bool interactive)
    : in_(in), out_(out), interactive_(interactive) {}

// Returns false for the first button and true for the second. Only the first character of a reply
// decides, so an empty line or "3" asks again.
bool TerminalHost::MessageDialog(const std::u16string& text, const std::u16string& first_button,
                                 const std::u16string& second_button) {
  std::lock_guard lock(prompt_mutex_);
  const std::string first = Utf16ToUtf8(first_button);
  const std::string second = Utf16ToUtf8(second_button);
  std::fprintf(out_, "%s\n", Utf16ToUtf8(text).c_str());
  // Without a person to answer, the first button is printed as if chosen, so a log still shows
  // which way the question went.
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

std::optional<std::u16string> TerminalHost::AskImagePath() {
  std::lock_guard lock(answers_mutex_);
  return image_path_;
}

// The pointer is copied under the lock and then used without it, so the display given to
// SetCopyDisplay must outlive the copy.
void TerminalHost::ShowCopyProgress(RecoveryRequest& request,
                                    const std::function<bool()>& finished) {
  ProgressDisplay* display = nullptr;
  {
    std::lock_guard lock(answers_mutex_);
    display = copy_display_;
  }
  if (!display) return;
  // finished() alone ends the loop; after a stop request the loop keeps redrawing until the copy
  // reports its end.
  while (!finished()) {
    if (Interrupted()) request.state.store(kCopyStopRequested);
    display->Poll(request.status);
    // A few clips are copied in well under a second: their end is noticed at once.
    platform::SleepMs(20);
  }
  // One last poll after the loop draws the final status, which the last sleep could otherwise have
  // missed.
  display->Poll(request.status);
  display->Finish();
}

void TerminalHost::DeviceLost() {
  device_lost_.store(true);
}

void TerminalHost::SetImagePath(std::optional<std::u16string> path) {
  std::lock_guard lock(answers_mutex_);
  // Moves the path in under the lock, so AskImagePath on another thread never sees it half
  // written.
  image_path_ = std::move(path);
}

void TerminalHost::SetCopyDisplay(ProgressDisplay* display) {
  std::lock_guard lock(answers_mutex_);
  copy_display_ = display;
}

// exchange reads and clears in one step, so a loss reported between a read and a reset is not
// dropped; several reports before one take count as one.
bool TerminalHost::TakeDeviceLost() {
  return device_lost_.exchange(false);
}

}  // namespace salvor::cli
