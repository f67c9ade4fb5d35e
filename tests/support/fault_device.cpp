/*
 * Implements the in-memory fault disk and the scope that puts it behind the platform's raw-device
 * opener and identity hooks. FaultDisk keeps its written sectors in a sparse map under one mutex;
 * each Read records the transfer, then checks gone, failing and hanging sectors in that order
 * before copying any bytes. The device objects the opener returns only forward to a shared
 * FaultDisk, so a test can add faults or read Transfers while the code under test reads.
 * FaultDeviceScope shares its path table with the installed lambdas through a shared_ptr, and its
 * destructor clears both hooks.
 */
#include "support/fault_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace salvor::test {

namespace {

constexpr uint64_t kSector = 512;

class FaultDevice : public platform::RawDevice {
 public:
  // Holds the disk by shared_ptr, so an open device keeps working after a Detach or after the
  // scope has gone.
  explicit FaultDevice(std::shared_ptr<FaultDisk> disk) : disk_(std::move(disk)) {}
  uint64_t Length() override { return disk_->Length(); }
  uint32_t Read(uint64_t offset, uint32_t bytes, void* buffer, uint32_t timeout_ms,
                int& error) override {
    return disk_->Read(offset, bytes, buffer, timeout_ms, error);
  }

 private:
  std::shared_ptr<FaultDisk> disk_;
};

}  // namespace

FaultDisk::FaultDisk(uint64_t sectors, std::string id)
    : length_(sectors * kSector), id_(std::move(id)) {}

void FaultDisk::Put(uint64_t offset, const void* data, size_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  // A write that would run past the end is dropped whole; testing size > length_ - offset keeps
  // offset + size from overflowing.
  if (offset > length_ || size > length_ - offset) return;
  const auto* in = static_cast<const uint8_t*>(data);
  for (size_t done = 0; done < size;) {
    const uint64_t at = offset + done;
    // operator[] creates a sector on first touch and resize fills it with zeroes, so the unwritten
    // bytes of a partly written sector read as zero.
    auto& sector = sectors_[at / kSector];
    sector.resize(kSector);
    const size_t within = static_cast<size_t>(at % kSector);
    // Splits the write at sector edges: offset 500 with size 100 copies 12 bytes into sector 0 and
    // 88 into sector 1.
    const size_t n = std::min(size - done, static_cast<size_t>(kSector) - within);
    std::memcpy(sector.data() + within, in + done, n);
    done += n;
  }
}

void FaultDisk::PutSector(uint64_t lba, const uint8_t* sector512) {
  Put(lba * kSector, sector512, kSector);
}

std::vector<uint8_t> FaultDisk::Bytes(uint64_t offset, size_t size) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> out(size);
  for (size_t done = 0; done < size;) {
    const uint64_t at = offset + done;
    const size_t within = static_cast<size_t>(at % kSector);
    const size_t n = std::min(size - done, static_cast<size_t>(kSector) - within);
    // Sectors never written keep the zeroes the vector was built with.
    auto it = sectors_.find(at / kSector);
    if (it != sectors_.end()) std::memcpy(out.data() + done, it->second.data() + within, n);
    done += n;
  }
  return out;
}

void FaultDisk::FailSector(uint64_t lba, int error) {
  std::lock_guard<std::mutex> guard(lock_);
  // One error per sector; calling again replaces it.
  failing_[lba] = error;
}

void FaultDisk::HangSector(uint64_t lba, uint32_t hang_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  hanging_[lba] = hang_ms;
}

void FaultDisk::ClearFaults() {
  std::lock_guard<std::mutex> guard(lock_);
  failing_.clear();
  hanging_.clear();
}

void FaultDisk::SetGone(bool gone) {
  std::lock_guard<std::mutex> guard(lock_);
  gone_ = gone;
}

bool FaultDisk::Gone() const {
  std::lock_guard<std::mutex> guard(lock_);
  return gone_;
}

std::vector<TransferRecord> FaultDisk::Transfers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return transfers_;
}

void FaultDisk::ClearTransfers() {
  std::lock_guard<std::mutex> guard(lock_);
  transfers_.clear();
}

platform::DeviceIdentity FaultDisk::Identity() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {id_, length_};
}

uint32_t FaultDisk::Read(uint64_t offset, uint32_t bytes, void* buffer, uint32_t timeout_ms,
                         int& error) {
  uint32_t hang_ms = 0;
  bool hang = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Every request is recorded, failed ones too, with the time-out the caller asked for.
    transfers_.push_back({offset, bytes, timeout_ms});
    if (gone_) {
      error = ENODEV;
      return 0;
    }
    const uint64_t first = offset / kSector;
    // `end` is one past the last sector touched: offset 1000 with 100 bytes gives first 1 and end
    // (1100 + 511) / 512 = 3, so sectors 1 and 2 are checked.
    const uint64_t end = (offset + bytes + kSector - 1) / kSector;
    // lower_bound finds the lowest failing sector at or above `first`; when it lies before `end`
    // the whole request fails with no bytes, even if the sectors before it are good.
    auto bad = failing_.lower_bound(first);
    if (bad != failing_.end() && bad->first < end) {
      error = bad->second;
      return 0;
    }
    auto hung = hanging_.lower_bound(first);
    if (hung != hanging_.end() && hung->first < end) {
      hang = true;
      // A failing sector is checked first and so wins over a hanging one; the sleep is the shorter
      // of the set hang and the asked time-out.
      hang_ms = std::min(hung->second, timeout_ms);
    }
  }
  // The sleep runs outside the lock, so other threads can query or change faults while a read
  // hangs.
  if (hang) {
    // The request never completes within its wait; like the real device layer, nothing
    // lands in the caller's buffer once the wait has run out.
    std::this_thread::sleep_for(std::chrono::milliseconds(hang_ms));
    error = ETIMEDOUT;
    return 0;
  }
  // Faults are checked before the length, so a request past the end still hangs or fails with a
  // marked sector's own error.
  if (offset >= length_) {
    error = EIO;
    return 0;
  }
  // A read that crosses the end returns the bytes up to it and sets EIO: a 1024-byte read starting
  // 512 bytes before the end returns 512.
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bytes, length_ - offset));
  // Bytes takes lock_ itself, and std::mutex cannot be locked twice by one thread, so it is called
  // only after the guarded block has ended.
  const std::vector<uint8_t> data = Bytes(offset, n);
  std::memcpy(buffer, data.data(), n);
  if (n < bytes) error = EIO;
  return n;
}

// Shared between the scope and the installed hooks, each of which holds its own copy of the
// shared_ptr.
struct FaultDeviceScope::State {
  mutable std::mutex lock;
  std::map<std::u16string, std::shared_ptr<FaultDisk>> paths;
  int opens = 0;
};

FaultDeviceScope::FaultDeviceScope() : state_(std::make_shared<State>()) {
  auto state = state_;
  platform::SetRawDeviceOpener(
      [state](std::u16string_view path, int& error) -> std::unique_ptr<platform::RawDevice> {
        std::shared_ptr<FaultDisk> disk;
        {
          std::lock_guard<std::mutex> guard(state->lock);
          // Counted before the lookup, so failed opens are counted too.
          ++state->opens;
          auto it = state->paths.find(std::u16string(path));
          if (it != state->paths.end()) disk = it->second;
        }
        if (!disk || disk->Gone()) {
          // A path attached to a gone disk fails with ENODEV, an unknown path with ENOENT.
          error = disk ? ENODEV : ENOENT;
          return nullptr;
        }
        // Each open gets a new device object over the same disk.
        return std::make_unique<FaultDevice>(disk);
      });
  platform::SetDeviceIdentityHooks(
      [state](std::u16string_view path) -> std::optional<platform::DeviceIdentity> {
        std::lock_guard<std::mutex> guard(state->lock);
        auto it = state->paths.find(std::u16string(path));
        if (it == state->paths.end() || it->second->Gone()) return std::nullopt;
        return it->second->Identity();
      },
      [state](const platform::DeviceIdentity& identity) -> std::u16string {
        std::lock_guard<std::mutex> guard(state->lock);
        for (const auto& [path, disk] : state->paths) {
          if (!disk->Gone() && disk->Identity().id == identity.id) return path;
        }
        return {};
      });
}

FaultDeviceScope::~FaultDeviceScope() {
  // Passing empty functions clears both hooks; devices already opened keep their disk.
  platform::SetRawDeviceOpener({});
  platform::SetDeviceIdentityHooks({}, {});
}

void FaultDeviceScope::Attach(const std::u16string& path, std::shared_ptr<FaultDisk> disk) {
  std::lock_guard<std::mutex> guard(state_->lock);
  // Replacing a path's disk leaves devices already opened from it on the old disk.
  state_->paths[path] = std::move(disk);
}

void FaultDeviceScope::Detach(const std::u16string& path) {
  std::lock_guard<std::mutex> guard(state_->lock);
  // Later opens of `path` fail with ENOENT, while devices already open keep reading.
  state_->paths.erase(path);
}

int FaultDeviceScope::Opens() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->opens;
}

}  // namespace salvor::test
