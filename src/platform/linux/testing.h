// Hooks for the tests of the Linux platform layer; the program itself never calls these.
#pragma once

#include <memory>
#include <string_view>

#include "platform/platform.h"

namespace salvor::platform::testing {

// How a device waits for its reads. kAuto takes io_uring where the kernel allows it and
// the reader thread otherwise (as does SALVOR_NO_IO_URING=1).
enum class ReadPath { kAuto, kIoUring, kThread };

// How a test opens a device: the read path (kIoUring fails with ENOSYS where io_uring
// is refused), and io_uring reads without their linked time-out, so that they behave as
// reads already handed to a disk, which no cancellation can call back.
struct OpenSettings {
  ReadPath path = ReadPath::kAuto;
  bool uncancellable = false;
};
// Opens `path` as OpenRawDevice does, with `settings`, past any opener a test installed.
std::unique_ptr<RawDevice> OpenWith(std::u16string_view path, int& error,
                                    const OpenSettings& settings);

// The path an open device uses: kIoUring or kThread (kAuto for a device not opened by
// OpenRawDevice).
ReadPath ReadPathOf(RawDevice& device);

// Whether an open device reads unbuffered (O_DIRECT).
bool ReadsDirect(RawDevice& device);

// Transfers given up after a time-out whose late completion has not come back yet.
int AbandonedReads();

// Makes the device's io_uring reads whose aligned start is `offset` read from `fd`
// instead (a FIFO that stays silent hangs them, and data written to it later completes
// them late); fd -1 turns this off.
void SimulateHangAt(RawDevice& device, uint64_t offset, int fd);

}  // namespace salvor::platform::testing
