// Hooks for the tests of the Linux platform layer; the program itself never calls these.
#pragma once

#include "platform/platform.h"

namespace salvor::platform::testing {

// How devices opened from now on wait for their reads. kAuto takes io_uring where the
// kernel allows it and the reader thread otherwise (as does SALVOR_NO_IO_URING=1).
enum class ReadPath { kAuto, kIoUring, kThread };
void ForceReadPath(ReadPath path);

// The path an open device uses: kIoUring or kThread (kAuto for a device not opened by
// OpenRawDevice).
ReadPath ReadPathOf(RawDevice& device);

// Whether an open device reads unbuffered (O_DIRECT).
bool ReadsDirect(RawDevice& device);

// Transfers given up after a time-out whose late completion has not come back yet.
int AbandonedReads();

// Makes io_uring reads of devices opened from now on behave as reads already handed to a
// disk, which no cancellation can call back: the kernel gets no time-out with them.
void SimulateUncancellableReads(bool on);

// Makes io_uring reads whose aligned start is `offset` read from `fd` instead (a FIFO that
// stays silent hangs them, and data written to it later completes them late); fd -1
// turns this off.
void SimulateHangAt(uint64_t offset, int fd);

}  // namespace salvor::platform::testing
