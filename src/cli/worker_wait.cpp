#include "cli/worker_wait.h"

#include <atomic>

#include "platform/platform.h"
#include "scan/pipeline.h"

namespace salvor::cli {

namespace {

std::atomic<bool> g_interrupted{false};

void OnInterrupt() {
  g_interrupted.store(true);
}

}  // namespace

void WatchInterrupts() {
  g_interrupted.store(false);
  platform::InstallInterruptHandler(OnInterrupt);
}

void UnwatchInterrupts() {
  platform::InstallInterruptHandler(nullptr);
}

bool Interrupted() {
  return g_interrupted.load();
}

bool WaitForScanWorkers(Context& context, const std::function<void()>& poll,
                        const std::function<void(const WindowMessage&)>& onMessage) {
  bool stopped = false;
  while (ScanThreadsRunning()) {
    if (Interrupted() && !stopped) {
      stopped = true;
      StopScan();
    }
    if (context.host) {
      while (auto message = context.host->TakeMessage()) {
        if (onMessage) onMessage(*message);
      }
    }
    poll();
    platform::SleepMs(100);
  }
  WaitForScanThreads();
  poll();
  return stopped;
}

}  // namespace salvor::cli
