#include "device/sector_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "base/host.h"
#include "base/texts.h"
#include "base/units.h"

namespace salvor {

namespace {

// One transfer at a time per device, held for a whole ReadSectors call: a scan's reader,
// its examiner, a preview and a recovery may all read the same disk, and interleaved
// requests make a failing or slow disk seek between them and spend one request's bounded
// wait on another's. Different devices do not wait for each other. The table holds no
// reader's state, only one lock per device open in the process, dropped with the device's
// last handle; it lives as long as the process because a device is shared that widely.
class DeviceLocks {
 public:
  std::shared_ptr<std::mutex> For(const std::u16string& device) {
    std::lock_guard<std::mutex> guard(lock_);
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = locks_[device];
    std::shared_ptr<std::mutex> found = slot.lock();
    if (!found) {
      found = std::make_shared<std::mutex>();
      slot = found;
    }
    return found;
  }

 private:
  std::mutex lock_;
  std::map<std::u16string, std::weak_ptr<std::mutex>> locks_;
};

// Never destroyed: a reader still running at exit must not meet a destroyed table.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables,cppcoreguidelines-owning-memory):
// the devices are shared by the whole process, so is the table of their locks.
DeviceLocks& Locks() {
  static auto* locks = new DeviceLocks;
  return *locks;
}
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables,cppcoreguidelines-owning-memory)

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
  handle.record = record;
  handle.chunk_sectors = ChunkSectorsFor(record);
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
  handle.record = PartInfo{};
  handle.record.device_path = handle.device_path;
  handle.record.description = handle.description;
  handle.record.sector_count = handle.last_lba + 1;  // 0 below one sector: unbounded
  handle.chunk_sectors = kLargeChunkSectors;
  handle.transfer_lock = Locks().For(handle.device_path);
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
  handle.transfer_lock.reset();
}

uint64_t DeviceLength(DiskHandle& handle) {
  return handle.device ? handle.device->Length() : 0;
}

bool ReadSectors(DiskHandle& handle, uint64_t lba, uint32_t count, void* buffer) {
  const uint32_t chunk = handle.chunk_sectors != 0 ? handle.chunk_sectors : kLargeChunkSectors;
  std::unique_lock<std::mutex> guard;
  if (handle.transfer_lock) guard = std::unique_lock<std::mutex>(*handle.transfer_lock);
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
  if (!ok) handle.last_error = reader.Error();
  if (handle.tally) handle.tally->Count(count, failed_sectors, handle.last_error);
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
    const PartInfo device = handle.record;
    for (;;) {
      if (!AskToReconnect(device.description)) {
        handle.cancelled = true;
        return false;
      }
      if (Reopen(handle, device)) break;
    }
  }
}

uint32_t ChunkSectorsFor(const PartInfo& record) {
  return record.is_usb && (record.device_sectors >> 32) < 20 ? kSmallChunkSectors
                                                             : kLargeChunkSectors;
}

PartInfo WithDeviceIdentity(PartInfo record) {
  if (!record.identity.Known()) {
    if (auto identity = platform::QueryDeviceIdentity(record.device_path))
      record.identity = *identity;
  }
  return record;
}

ReadCounters ReadTally::Values() const {
  return {scan_attempts_.load(std::memory_order_relaxed),
          scan_failures_.load(std::memory_order_relaxed),
          other_attempts_.load(std::memory_order_relaxed),
          other_failures_.load(std::memory_order_relaxed),
          scan_failed_sectors_.load(std::memory_order_relaxed),
          other_failed_sectors_.load(std::memory_order_relaxed)};
}

void ReadTally::ResetScan() {
  scan_attempts_ = 0;
  scan_failures_ = 0;
  scan_failed_sectors_ = 0;
}

void ReadTally::ResetOther() {
  other_attempts_ = 0;
  other_failures_ = 0;
  other_failed_sectors_ = 0;
}

void ReadTally::Count(uint32_t count, uint64_t failed_sectors, int error) {
  const bool ok = failed_sectors == 0;
  if (!ok) last_error_.store(error, std::memory_order_relaxed);
  // Reads of a device that is gone say nothing about how readable it is.
  if (!ok && platform::IsDeviceGoneError(error)) return;
  const bool scan = count == kScanReadSectors;
  (scan ? scan_attempts_ : other_attempts_).fetch_add(1, std::memory_order_relaxed);
  if (ok) return;
  (scan ? scan_failures_ : other_failures_).fetch_add(1, std::memory_order_relaxed);
  (scan ? scan_failed_sectors_ : other_failed_sectors_)
      .fetch_add(failed_sectors, std::memory_order_relaxed);
}

}  // namespace salvor
