// A disk held in memory behind the platform's raw-device interface, with the faults a
// failing USB stick shows: sectors that fail, transfers that hang past their wait, and a
// device that disappears and comes back, perhaps under another path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace salvor::test {

// One platform request as the device saw it.
struct TransferRecord {
  uint64_t offset = 0;
  uint32_t bytes = 0;
  uint32_t timeout_ms = 0;
  bool operator==(const TransferRecord&) const = default;
};

class FaultDisk {
 public:
  // A disk of `sectors` zero sectors; only the sectors written are stored, so large
  // disks cost nothing. `id` is its persistent identity (as a by-id name would be).
  FaultDisk(uint64_t sectors, std::string id);

  // Writes into the disk's own sectors (to build a fixture).
  void Put(uint64_t offset, const void* data, size_t size);
  void PutSector(uint64_t lba, const uint8_t* sector512);
  std::vector<uint8_t> Bytes(uint64_t offset, size_t size) const;
  uint64_t Length() const { return length_; }

  void FailSector(uint64_t lba, int error = 5 /* EIO */);
  // A transfer that covers `lba` runs out its wait and fails with ETIMEDOUT. The wait is
  // cut to `hang_ms` so that tests stay quick; the asked time-out is still recorded.
  void HangSector(uint64_t lba, uint32_t hang_ms = 20);
  void ClearFaults();
  // While gone, reads fail with ENODEV and opens fail.
  void SetGone(bool gone);
  bool Gone() const;

  std::vector<TransferRecord> Transfers() const;
  void ClearTransfers();
  platform::DeviceIdentity Identity() const;

  // For the device object.
  uint32_t Read(uint64_t offset, uint32_t bytes, void* buffer, uint32_t timeout_ms, int& error);

 private:
  mutable std::mutex lock_;
  uint64_t length_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> sectors_;
  std::string id_;
  std::map<uint64_t, int> failing_;
  std::map<uint64_t, uint32_t> hanging_;
  bool gone_ = false;
  std::vector<TransferRecord> transfers_;
};

// Puts fault disks behind every raw-device open and identity query while it lives; the
// real platform functions come back when it goes.
class FaultDeviceScope {
 public:
  FaultDeviceScope();
  ~FaultDeviceScope();
  FaultDeviceScope(const FaultDeviceScope&) = delete;
  FaultDeviceScope& operator=(const FaultDeviceScope&) = delete;

  // `path` opens `disk` from now on (replacing what it opened before).
  void Attach(const std::u16string& path, std::shared_ptr<FaultDisk> disk);
  void Detach(const std::u16string& path);
  // Number of opens attempted, successful or not.
  int Opens() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace salvor::test
