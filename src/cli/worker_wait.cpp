/*
 * Counts interrupt requests in one lock-free atomic that the platform's handler increments, and
 * lets the command loops read that count. WatchInterrupts clears the count and installs the
 * handler, WatchInterruptsWhilePrinting installs it again with a false second argument, and
 * UnwatchInterrupts removes it. WaitForScanWorkers polls a running session every 20 ms, stops it
 * once on the first interrupt and passes device-lost reports from the host on.
 */
#include "cli/worker_wait.h"

#include <atomic>

#include "platform/platform.h"
#include "scan/pipeline.h"

namespace salvor::cli {

namespace {

// Often enough that a finished scan is noticed at once, and its progress kept current.
constexpr uint32_t kWorkerPollMs = 20;

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): counted by the interrupt signal
// handler
std::atomic<uint32_t> g_requests{0};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The handler only increments; the static_assert above makes the build fail where that atomic
// would need a lock.
void OnInterrupt() {
  g_requests.fetch_add(1);
}

}  // namespace

void WatchInterrupts() {
  // Cleared before the handler goes in, so a request left over from an earlier command does not
  // stop the new one at once.
  g_requests.store(0);
  platform::InstallInterruptHandler(OnInterrupt);
}

void UnwatchInterrupts() {
  platform::InstallInterruptHandler(nullptr);
}

bool Interrupted() {
  return g_requests.load() > 0;
}

void WatchInterruptsWhilePrinting() {
  platform::InstallInterruptHandler(OnInterrupt, false);
}

uint32_t InterruptCount() {
  return g_requests.load();
}

bool WaitForScanWorkers(Context& context, ScanSession& session, const std::function<void()>& poll,
                        const std::function<void()>& onDeviceLost) {
  bool stopped = false;
  while (session.Running()) {
    // stopped makes Stop run only once; later interrupts are still counted but change nothing in
    // this loop.
    if (Interrupted() && !stopped) {
      stopped = true;
      session.Stop();
    }
    // A context may have no host, so the host is checked before its flag is taken.
    if (context.host && context.host->TakeDeviceLost() && onDeviceLost) onDeviceLost();
    poll();
    platform::SleepMs(kWorkerPollMs);
  }
  // The threads are joined after Running turns false, and a last poll then draws the final
  // progress.
  session.Join();
  poll();
  return stopped;
}

}  // namespace salvor::cli
