// Reads 512-byte sectors of disks, partitions and image files with a bounded wait per
// transfer, so that a failing or unplugged USB device cannot hang the program. Never
// writes to what it reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "device/part_info.h"
#include "platform/platform.h"

namespace salvor {

struct ReadCounters {
  uint64_t scan_attempts = 0;
  uint64_t scan_failures = 0;
  uint64_t other_attempts = 0;
  uint64_t other_failures = 0;
  // Sectors that could not be read, of the scan reads and the other reads.
  uint64_t scan_failed_sectors = 0;
  uint64_t other_failed_sectors = 0;
};

// The read counters of one reader (a scan, a recovery run, a preview): the handles it
// opens count into it, so two readers never see each other's failures. Reads of exactly
// kScanReadSectors count as scan reads, all others as other reads. The reading threads
// count while a front end's timer reads, hence the atomics.
class ReadTally {
 public:
  ReadCounters Values() const;
  void ResetScan();
  void ResetOther();
  // Platform error of the latest short transfer counted here, for diagnostics only.
  int LastError() const { return last_error_.load(std::memory_order_relaxed); }

  // One ReadSectors of `count` sectors; `error` is its platform error when it failed.
  void Count(uint32_t count, uint64_t failed_sectors, int error);

 private:
  std::atomic<int> last_error_{0};
  std::atomic<uint64_t> scan_attempts_{0};
  std::atomic<uint64_t> scan_failures_{0};
  std::atomic<uint64_t> other_attempts_{0};
  std::atomic<uint64_t> other_failures_{0};
  std::atomic<uint64_t> scan_failed_sectors_{0};
  std::atomic<uint64_t> other_failed_sectors_{0};
};

// One open device or image; owned and closed by whoever opened it, never shared between
// threads.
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
  // The record it was opened for (for a plain path: that path, whole): the reconnect
  // prompt names it and a reconnect bounds the handle to it again.
  PartInfo record;
  // Sectors per transfer: small pieces for USB devices, so that one slow piece stays
  // within its wait.
  uint32_t chunk_sectors = 0;
  // Where this handle's reads are counted; null counts nowhere. Owned by whoever reads
  // and outliving the handle's reads; opening and closing keep it.
  ReadTally* tally = nullptr;
  // Shared by every handle open on the same device: one transfer at a time per device.
  std::shared_ptr<std::mutex> transfer_lock;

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
// LastLba = byte_length / 512 - 1 (all ones when shorter than one sector), large chunks.
// `error` gets the platform error on failure.
bool OpenDevice(DiskHandle& handle, std::u16string_view path, int* error = nullptr);

// Opens the record's device_path bounded to the record: LastLba = start_lba + sector_count
// - 1, or 2^48 for an unbounded record; addresses stay absolute on the device. Fails
// when the record carries an identity and the device now at that path is another one.
// The handle keeps the record; it reads in 256-sector pieces when the record is a USB
// device below 20 * 2^32 sectors, else in 2048-sector pieces.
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
// reconnect the device the handle was opened for, finds it again by its identity and
// reads again; Cancel fails this and every later call on the handle.
bool ReadSectorsRetrying(DiskHandle& handle, uint64_t lba, uint32_t count, void* buffer);

// The chunk size of a handle opened for `record`.
uint32_t ChunkSectorsFor(const PartInfo& record);

// `record` with the identity of the device now at its path, unless it has one already:
// learnt at the start of a scan while the device is surely present, so that a later
// reconnect finds this device and no other.
PartInfo WithDeviceIdentity(PartInfo record);

}  // namespace salvor
