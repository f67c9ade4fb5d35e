#include "device/sector_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "base/host.h"
#include "base/texts.h"
#include "base/units.h"

namespace salvor {

namespace {

// One transfer at a time in the whole process, held for a whole ReadSectors call.
std::mutex& TransferLock() {
  static std::mutex lock;
  return lock;
}

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the read counters of the whole
// process
std::atomic<int> g_last_read_error{0};
std::atomic<bool> g_small_chunks{false};
std::atomic<uint64_t> g_scan_attempts{0};
std::atomic<uint64_t> g_scan_failures{0};
std::atomic<uint64_t> g_other_attempts{0};
std::atomic<uint64_t> g_other_failures{0};
std::atomic<uint64_t> g_scan_failed_sectors{0};
std::atomic<uint64_t> g_other_failed_sectors{0};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

std::mutex& CurrentDeviceLock() {
  static std::mutex lock;
  return lock;
}
PartInfo& CurrentDeviceRecord() {
  static PartInfo record;
  return record;
}

// The bounded wait of one platform request of `bytes`.
uint32_t TransferWaitMs(uint32_t bytes) {
  return bytes >= kLongTransferBytes ? kLongTransferWaitMs : kShortTransferWaitMs;
}

// Whether the device now at hand is the one `expected` names. An identity that could not
// be learned at first cannot be checked and is not held against the device.
bool SameDevice(const platform::DeviceIdentity& expected,
                const std::optional<platform::DeviceIdentity>& found) {
  if (!expected.Known()) return true;
  if (!found) return false;
  if (!expected.id.empty() && found->id != expected.id) return false;
  if (expected.length != 0 && found->length != expected.length) return false;
  return true;
}

void BoundToRecord(DiskHandle& handle, const PartInfo& record) {
  handle.description = record.description;
  handle.last_lba = record.sector_count == kUnboundedSectors
                        ? kUnboundedSectors
                        : record.start_lba + record.sector_count - 1;
  handle.cancelled = false;
}

// Opens `path` for `record` and checks that it is the device `expected` describes.
bool OpenChecked(DiskHandle& handle, const PartInfo& record, std::u16string_view path,
                 const platform::DeviceIdentity& expected) {
  if (!OpenDevice(handle, path)) return false;
  const auto found = platform::QueryDeviceIdentity(path);
  if (!SameDevice(expected, found)) {
    Close(handle);
    return false;
  }
  handle.identity = found ? *found : expected;
  BoundToRecord(handle, record);
  return true;
}

// Finds the device again after it went away: by its identity where one is known (it may
// have come back under another name, and another device may hold the old one), else by
// the record's path.
bool Reopen(DiskHandle& handle, const PartInfo& record) {
  platform::DeviceIdentity expected = handle.identity;
  if (!expected.Known()) expected = record.identity;
  Close(handle);
  std::u16string path = record.device_path;
  if (!expected.id.empty()) {
    path = platform::LocateDevice(expected);
    if (path.empty()) return false;
  }
  if (!OpenChecked(handle, record, path, expected)) {
    handle.identity = expected;  // keep looking for the same device next time
    return false;
  }
  return true;
}

// A run of sectors of one read, relative to its first sector.
struct Span {
  uint32_t first = 0;
  uint32_t count = 0;
};

// Reads the sectors of one ReadSectors call the way a careful copier does on a failing
// disk: first every piece once, skipping the ones that fail, then the failed pieces again
// in smaller pieces, level by level, down to single sectors. A piece whose smaller pieces
// all fail is a dead area and is not split further. Retries are bounded per read.
class PieceReader {
 public:
  PieceReader(platform::RawDevice& device, uint64_t lba, uint8_t* out)
      : device_(device), lba_(lba), out_(out) {}

  // Reads [0, count) with pieces of `chunk` sectors; returns the spans left unread.
  std::vector<Span> Read(uint32_t count, uint32_t chunk) {
    std::vector<Span> failed;
    Sweep({0, count}, chunk, false, failed);
    std::vector<Span> lost;
    while (!failed.empty() && !stopped_) {
      std::vector<Span> next;
      for (size_t i = 0; i < failed.size(); ++i) {
        const Span span = failed[i];
        if (stopped_ || span.count == 1) {
          lost.push_back(span);
          continue;
        }
        const uint32_t piece = std::max<uint32_t>(1, span.count / kRetrySplitWays);
        std::vector<Span> still;
        Sweep(span, piece, true, still);
        uint32_t still_sectors = 0;
        for (const Span& s : still) still_sectors += s.count;
        if (still_sectors == span.count) {
          lost.push_back(span);  // nothing of it answers: leave it alone
        } else {
          next.insert(next.end(), still.begin(), still.end());
        }
      }
      failed = std::move(next);
    }
    lost.insert(lost.end(), failed.begin(), failed.end());
    return lost;
  }

  int Error() const { return error_; }

 private:
  // Reads `span` in pieces of `piece` sectors, appending the pieces that fail to `failed`;
  // once the read must stop, the rest of the span goes there too.
  void Sweep(Span span, uint32_t piece, bool retry, std::vector<Span>& failed) {
    uint32_t pos = span.first;
    const uint32_t end = span.first + span.count;
    const uint64_t piece_bytes = uint64_t{piece} * kSectorSize;
    while (pos < end) {
      if (stopped_ || (retry && retries_ >= kMaxRetryTransfers)) {
        stopped_ = true;
        Lose({pos, end - pos}, failed);
        return;
      }
      int error = 0;
      const uint64_t want = uint64_t{end - pos} * kSectorSize;
      const uint64_t done =
          device_.ReadPieces((lba_ + pos) * kSectorSize, static_cast<uint32_t>(piece_bytes), want,
                             out_ + uint64_t{pos} * kSectorSize, &TransferWaitMs, error);
      const uint32_t good =
          done >= want ? end - pos : static_cast<uint32_t>(done / piece_bytes * piece);
      if (retry) {
        retries_ += good / piece + (pos + good < end ? 1 : 0);
        if (good > 0) failures_in_row_ = 0;
      }
      pos += good;
      if (pos >= end) return;
      const uint32_t n = std::min(piece, end - pos);
      Lose({pos, n}, failed);
      // A short transfer without a reason (end of an image file) is still an I/O failure.
      error_ = error != 0 ? error : EIO;
      if (platform::IsDeviceGoneError(error_) ||
          (error_ == ETIMEDOUT && ++timeouts_ >= kMaxTimeoutsPerRead) ||
          (retry && ++failures_in_row_ >= kMaxRetryFailuresInRow))
        stopped_ = true;
      pos += n;
    }
  }

  void Lose(Span span, std::vector<Span>& failed) {
    std::memset(out_ + uint64_t{span.first} * kSectorSize, 0, uint64_t{span.count} * kSectorSize);
    failed.push_back(span);
  }

  platform::RawDevice& device_;
  const uint64_t lba_;
  uint8_t* const out_;
  int error_ = 0;
  uint32_t retries_ = 0;
  uint32_t timeouts_ = 0;
  uint32_t failures_in_row_ = 0;
  bool stopped_ = false;
};

// The reconnect prompt: true when the user chose Retry.
bool AskToReconnect(const std::u16string& description) {
  return CurrentHost().MessageDialog(description + u" " + GetText(u"UsbNeedRetry"),
                                     GetText(u"Cancel"), GetText(u"Retry"));
}

}  // namespace

bool OpenDevice(DiskHandle& handle, std::u16string_view path, int* error) {
  Close(handle);
  int open_error = 0;
  auto device = platform::OpenRawDevice(path, open_error);
  if (!device) {
    if (error) *error = open_error != 0 ? open_error : ENODEV;
    return false;
  }
  handle.device = std::move(device);
  handle.description = std::u16string(path);
  handle.device_path = std::u16string(path);
  handle.byte_length = handle.device->Length();
  handle.last_lba = handle.byte_length / kSectorSize - 1;  // all ones below one sector
  handle.cancelled = false;
  handle.last_error = 0;
  handle.identity = {};
  if (error) *error = 0;
  return true;
}

bool OpenFromPartInfo(DiskHandle& handle, const PartInfo& record) {
  return OpenChecked(handle, record, record.device_path, record.identity);
}

bool OpenFromPartInfoRetrying(DiskHandle& handle, const PartInfo& record) {
  if (OpenFromPartInfo(handle, record)) return true;
  if (!record.is_usb) return false;
  for (;;) {
    if (!AskToReconnect(record.description)) return false;
    if (Reopen(handle, record)) return true;
  }
}

void Close(DiskHandle& handle) {
  handle.device.reset();
}

uint64_t DeviceLength(DiskHandle& handle) {
  return handle.device ? handle.device->Length() : 0;
}

bool ReadSectors(DiskHandle& handle, uint64_t lba, uint32_t count, void* buffer) {
  const uint32_t chunk = CurrentChunkSectors();
  std::lock_guard<std::mutex> guard(TransferLock());
  auto* out = static_cast<uint8_t*>(buffer);
  const size_t total = static_cast<size_t>(count) * kSectorSize;
  handle.last_error = 0;
  handle.failed_sectors = 0;
  handle.sectors_read = 0;
  handle.first_failed_sector = 0;

  if (lba > handle.last_lba) {
    std::memset(out, 0, total);
    handle.last_error = EINVAL;
    return false;
  }
  if (count != 0 && count - 1 > handle.last_lba - lba)
    count = static_cast<uint32_t>(handle.last_lba - lba + 1);
  // A device of unknown length is bounded by nothing: still, no byte offset may wrap.
  if (lba > std::numeric_limits<uint64_t>::max() / kSectorSize - count) {
    std::memset(out, 0, total);
    handle.last_error = EINVAL;
    return false;
  }
  // The caller sees a zero-filled buffer with the pieces read over it. Every piece that
  // succeeds is written whole, so only the part past the cut and the pieces that failed
  // need the zeros; that spares the scan a pass over 8 MiB.
  const size_t wanted = static_cast<size_t>(count) * kSectorSize;
  std::memset(out + wanted, 0, total - wanted);
  if (!handle.device) {
    std::memset(out, 0, wanted);
    handle.last_error = EBADF;
    handle.failed_sectors = count;
    return false;
  }
  PieceReader reader(*handle.device, lba, out);
  uint64_t failed_sectors = 0;
  handle.first_failed_sector = count;
  for (const Span& span : reader.Read(count, chunk)) {
    failed_sectors += span.count;
    handle.first_failed_sector = std::min(handle.first_failed_sector, span.first);
  }
  const bool ok = failed_sectors == 0;
  handle.failed_sectors = static_cast<uint32_t>(failed_sectors);
  handle.sectors_read = count - handle.failed_sectors;
  if (!ok) {
    handle.last_error = reader.Error();
    g_last_read_error.store(handle.last_error, std::memory_order_relaxed);
  }

  // Reads of a device that is gone say nothing about how readable it is.
  if (ok || !platform::IsDeviceGoneError(handle.last_error)) {
    if (count == kScanReadSectors) {
      g_scan_attempts.fetch_add(1, std::memory_order_relaxed);
      if (!ok) {
        g_scan_failures.fetch_add(1, std::memory_order_relaxed);
        g_scan_failed_sectors.fetch_add(failed_sectors, std::memory_order_relaxed);
      }
    } else {
      g_other_attempts.fetch_add(1, std::memory_order_relaxed);
      if (!ok) {
        g_other_failures.fetch_add(1, std::memory_order_relaxed);
        g_other_failed_sectors.fetch_add(failed_sectors, std::memory_order_relaxed);
      }
    }
  }
  return ok;
}

bool ReadSectorsOrZero(DiskHandle& handle, uint64_t lba, uint32_t count, void* buffer) {
  if (IsSparseLba(lba)) {
    std::memset(buffer, 0, static_cast<size_t>(count) * kSectorSize);
    handle.last_error = 0;
    return true;
  }
  return ReadSectors(handle, lba, count, buffer);
}

bool ReadSectorsRetrying(DiskHandle& handle, uint64_t lba, uint32_t count, void* buffer) {
  if (handle.cancelled) return false;
  for (;;) {
    if (IsSparseLba(lba)) {
      std::memset(buffer, 0, static_cast<size_t>(count) * kSectorSize);
      return true;
    }
    if (ReadSectors(handle, lba, count, buffer)) return true;
    if (!platform::IsDeviceGoneError(handle.last_error)) return false;
    const PartInfo device = CurrentDevice();
    for (;;) {
      if (!AskToReconnect(device.description)) {
        handle.cancelled = true;
        return false;
      }
      if (Reopen(handle, device)) break;
    }
  }
}

void SelectCurrentDevice(const PartInfo& record) {
  PartInfo copy = record;
  // Learn who the device is while it is surely present, for a later reconnect.
  if (!copy.identity.Known()) {
    if (auto identity = platform::QueryDeviceIdentity(copy.device_path)) copy.identity = *identity;
  }
  g_small_chunks.store(record.is_usb != 0 && (record.device_sectors >> 32) < 20);
  std::lock_guard<std::mutex> guard(CurrentDeviceLock());
  CurrentDeviceRecord() = std::move(copy);
}

PartInfo CurrentDevice() {
  std::lock_guard<std::mutex> guard(CurrentDeviceLock());
  return CurrentDeviceRecord();
}

uint32_t CurrentChunkSectors() {
  return g_small_chunks.load() ? kSmallChunkSectors : kLargeChunkSectors;
}

ReadCounters ReadStatistics() {
  return {g_scan_attempts.load(std::memory_order_relaxed),
          g_scan_failures.load(std::memory_order_relaxed),
          g_other_attempts.load(std::memory_order_relaxed),
          g_other_failures.load(std::memory_order_relaxed),
          g_scan_failed_sectors.load(std::memory_order_relaxed),
          g_other_failed_sectors.load(std::memory_order_relaxed)};
}

void ResetScanStatistics() {
  std::lock_guard<std::mutex> guard(TransferLock());
  g_scan_attempts = 0;
  g_scan_failures = 0;
  g_scan_failed_sectors = 0;
}

void ResetOtherStatistics() {
  std::lock_guard<std::mutex> guard(TransferLock());
  g_other_attempts = 0;
  g_other_failures = 0;
  g_other_failed_sectors = 0;
}

int LastReadError() {
  return g_last_read_error.load(std::memory_order_relaxed);
}

}  // namespace salvor
