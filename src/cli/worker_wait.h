// The command line's side of a running scan, recovery or clone: Ctrl-C, the events the
// engine raises, and the progress display, polled until the workers end.
#pragma once

#include <cstdint>
#include <functional>

#include "cli/commands.h"
#include "cli/terminal_host.h"
#include "scan/pipeline.h"

namespace salvor::cli {

// Ctrl-C, a hang-up or a termination request asks the running work to stop; the handler
// only counts. A second request while the work runs ends the program.
void WatchInterrupts();    // clears the count and installs the handler
void UnwatchInterrupts();  // removes the handler
bool Interrupted();
// While results are printed every request is counted instead, so that printing can stop
// between two lines rather than in the middle of one.
void WatchInterruptsWhilePrinting();
uint32_t InterruptCount();

// Polls every 100 ms until the scan threads have ended: the first Ctrl-C stops them, a
// lost device is told to `onDeviceLost` (when given), and `poll` redraws the display.
// Answers whether the user stopped the work.
bool WaitForScanWorkers(Context& context, ScanSession& session, const std::function<void()>& poll,
                        const std::function<void()>& onDeviceLost = {});

}  // namespace salvor::cli
