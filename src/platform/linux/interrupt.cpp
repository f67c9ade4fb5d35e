// Ctrl-C, hang-up and termination requests for the command line: the callback runs in the
// signal handler, so it may only store to lock-free atomics.
#include <signal.h>

#include <atomic>

#include "platform/platform.h"

namespace salvor::platform {

namespace {
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): a signal handler can reach
// nothing else
std::atomic<InterruptCallback> g_callback{nullptr};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

void OnSignal(int) {
  if (InterruptCallback callback = g_callback.load()) callback();
}
}  // namespace

void InstallInterruptHandler(InterruptCallback callback, bool once) {
  g_callback.store(callback);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  if (callback) {
    action.sa_handler = OnSignal;
    // Writes to a pipe resume after the handler, so no line is cut by the request itself.
    action.sa_flags = SA_RESTART;
    // A second request ends the program the usual way.
    if (once) action.sa_flags |= SA_RESETHAND;
  } else {
    action.sa_handler = SIG_DFL;
  }
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

}  // namespace salvor::platform
