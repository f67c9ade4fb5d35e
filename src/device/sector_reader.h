// Reads 512-byte sectors of disks, partitions and image files with a bounded wait per
// transfer, so that a failing or unplugged USB device cannot hang the program. Never
// writes to what it reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "device/part_info.h"
#include "platform/platform.h"

namespace salvor {

// One open device or image; owned and closed by whoever opened it. Not shared between
// threads except through the current device.
struct DiskHandle {
  std::unique_ptr<platform::RawDevice> device;  // null when closed
  std::u16string description;                   // shown in the reconnect prompt
  std::u16string device_path;                   // the path that was opened
  uint64_t last_lba = 0;     // highest sector that may be read; 2^48 when unbounded
  uint64_t byte_length = 0;  // device length in bytes
  bool cancelled = false;    // the user chose Cancel in the reconnect prompt
  // Error of this handle's latest ReadSectors: 0 after success. Decisions about one read
  // look here, never at a process-wide value another thread may have set meanwhile.
  int last_error = 0;
  // Of the latest ReadSectors: sectors that read as zeros because they failed, and sectors
  // that came from the device. A read with a few bad sectors still delivers the rest.
  uint32_t failed_sectors = 0;
  uint32_t sectors_read = 0;
  // The first sector of that read that failed, counted from its start; the sectors
  // before it were all read.
  uint32_t first_failed_sector = 0;
  // Identity of the device at the time it was opened; a reconnect must find this one.
  platform::DeviceIdentity identity;

  bool IsOpen() const { return device != nullptr; }
};

// Sector count of the scan's reads: reads of exactly this size count as scan reads.
inline constexpr uint32_t kScanReadSectors = 16384;
inline constexpr uint32_t kLargeChunkSectors = 2048;
inline constexpr uint32_t kSmallChunkSectors = 256;
// Bounded waits per transfer: pieces of 128 KiB and more may take longer.
inline constexpr uint32_t kShortTransferWaitMs = 4000;
inline constexpr uint32_t kLongTransferWaitMs = 8000;
inline constexpr uint32_t kLongTransferBytes = 131072;
// After a failed piece its sectors are read again in pieces a sixteenth of its size, down
// to single sectors. The retries of one read are bounded so that a dying disk is not
// hammered: at most this many extra transfers, none after this many failed in a row (a
// dead area), and no more after this many time-outs.
inline constexpr uint32_t kRetrySplitWays = 16;
inline constexpr uint32_t kMaxRetryTransfers = 256;
inline constexpr uint32_t kMaxRetryFailuresInRow = 32;
inline constexpr uint32_t kMaxTimeoutsPerRead = 2;

// Opens `path` read-only: Description and device_path = path, byte_length = its length,
// LastLba = byte_length / 512 - 1 (all ones when shorter than one sector). `error` gets
// the platform error on failure.
bool OpenDevice(DiskHandle& handle, std::u16string_view path, int* error = nullptr);

// Opens the record's device_path bounded to the record: LastLba = start_lba + sector_count
// - 1, or 2^48 for an unbounded record; addresses stay absolute on the device. Fails
// when the record carries an identity and the device now at that path is another one.
bool OpenFromPartInfo(DiskHandle& handle, const PartInfo& record);

// As OpenFromPartInfo; for a USB record that cannot be opened, asks the user to reconnect
// it and, on Retry, looks for the same device again under whatever path it now has.
bool OpenFromPartInfoRetrying(DiskHandle& handle, const PartInfo& record);

void Close(DiskHandle& handle);

// The device's length in bytes; 0 when unknown.
uint64_t DeviceLength(DiskHandle& handle);

// Reads `count` sectors at `lba` into `buffer` (count * 512 bytes). The buffer is
// zero-filled first; a read starting past LastLba fails, one running past it is cut and
// the rest stays zero. A failed piece is read again in smaller pieces down to single
// sectors, within the retry bounds above; only what still fails reads as zeros, and the
// read then fails with failed_sectors and sectors_read telling how much was lost and got.
// A device that is gone, or that stops answering, ends the read at once: the rest is
// zeros.
bool ReadSectors(DiskHandle& handle, uint64_t lba, uint32_t count, void* buffer);

// Zeros without touching the device at or above 2^48, else ReadSectors.
bool ReadSectorsOrZero(DiskHandle& handle, uint64_t lba, uint32_t count, void* buffer);

// The reconnecting read of the recovery writer: when the device is gone, asks the user to
// reconnect it, finds it again by its identity and reads again; Cancel fails this and
// every later call on the handle.
bool ReadSectorsRetrying(DiskHandle& handle, uint64_t lba, uint32_t count, void* buffer);

// The device the last scan or listing started on: the reconnect prompt of
// ReadSectorsRetrying finds it again through it, and the enumeration takes its scan mode.
// (A result set names the device of its own files: ResultSet::Device.) Selecting one also
// picks the chunk size: 256-sector pieces for USB devices below 20 * 2^32 sectors, else 2048.
void SelectCurrentDevice(const PartInfo& record);
PartInfo CurrentDevice();
uint32_t CurrentChunkSectors();

struct ReadCounters {
  uint64_t scan_attempts = 0;
  uint64_t scan_failures = 0;
  uint64_t other_attempts = 0;
  uint64_t other_failures = 0;
  // Sectors that could not be read, of the scan reads and the other reads.
  uint64_t scan_failed_sectors = 0;
  uint64_t other_failed_sectors = 0;
};
ReadCounters ReadStatistics();
void ResetScanStatistics();
void ResetOtherStatistics();

// Platform error of the most recent short transfer in the process, for diagnostics only.
int LastReadError();

}  // namespace salvor
