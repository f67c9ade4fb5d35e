// How the engine reaches the user. The GUI implements this with Qt, the command line
// for a terminal; worker threads call it, never a window directly.
#pragma once

#include <cstdint>
#include <string>

namespace salvor {

class Host {
 public:
  virtual ~Host() = default;

  // Shows `text` with two buttons; true when the second one was chosen. Blocks the
  // calling thread until the user answers (a non-interactive host answers by its defaults).
  virtual bool MessageDialog(const std::u16string& text, const std::u16string& first_button,
                             const std::u16string& second_button) = 0;

  // A message the user only acknowledges.
  virtual void ShowMessage(const std::u16string& text) = 0;

  // Window messages to the main window and to the registered result windows; queued,
  // never blocking the worker that posts them.
  virtual void PostMainMessage(uint32_t message, uint64_t wparam, uint64_t lparam) = 0;
  virtual void PostResultMessage(uint32_t message, uint64_t wparam, uint64_t lparam) = 0;
  // A window message to one result window registered with the result set; a host that
  // keeps a single result window hands it to PostResultMessage.
  virtual void PostWindowMessage(uint64_t window, uint32_t message, uint64_t wparam,
                                 uint64_t lparam) {
    (void)window;
    PostResultMessage(message, wparam, lparam);
  }
};

// The process-wide host; before one is installed a default that answers with the first
// button and drops messages stands in.
Host& CurrentHost();
void InstallHost(Host* host);

}  // namespace salvor
