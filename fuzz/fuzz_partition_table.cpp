// The MBR, EBR and GPT walks over a disk in memory. The input is a list of records, each a
// little-endian u32 sector number followed by that sector's 512 bytes, so that tables can
// point anywhere on a large disk, chains included.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "base/units.h"
#include "device/boot_sector.h"
#include "device/partition_table.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kDiskSectors = uint64_t{1} << 32;

using Sectors = std::map<uint64_t, std::array<uint8_t, 512>>;

class MemoryDevice : public salvor::platform::RawDevice {
 public:
  explicit MemoryDevice(std::shared_ptr<const Sectors> sectors) : sectors_(std::move(sectors)) {}
  uint64_t Length() override { return kDiskSectors * 512; }
  uint32_t Read(uint64_t offset, uint32_t bytes, void* buffer, uint32_t, int& error) override {
    if (offset % 512 != 0 || bytes % 512 != 0 || offset / 512 + bytes / 512 > kDiskSectors) {
      error = EIO;
      return 0;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, bytes);
    for (uint32_t i = 0; i < bytes / 512; ++i) {
      auto it = sectors_->find(offset / 512 + i);
      if (it != sectors_->end()) std::memcpy(out + size_t{i} * 512, it->second.data(), 512);
    }
    return bytes;
  }

 private:
  std::shared_ptr<const Sectors> sectors_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sectors = std::make_shared<Sectors>();
  for (size_t at = 0; at + 516 <= size; at += 516) {
    const uint64_t lba = static_cast<uint64_t>(data[at]) | (uint64_t{data[at + 1]} << 8) |
                         (uint64_t{data[at + 2]} << 16) | (uint64_t{data[at + 3]} << 24);
    std::memcpy((*sectors)[lba].data(), data + at + 4, 512);
  }
  salvor::platform::SetRawDeviceOpener(
      [sectors](std::u16string_view, int&) -> std::unique_ptr<salvor::platform::RawDevice> {
        return std::make_unique<MemoryDevice>(sectors);
      });
  salvor::platform::SetDeviceIdentityHooks(
      [](std::u16string_view) { return std::optional<salvor::platform::DeviceIdentity>(); },
      [](const salvor::platform::DeviceIdentity&) { return std::u16string(); });

  salvor::PartInfo disk;
  disk.device_path = u"/fuzz/disk";
  disk.sector_count = kDiskSectors;
  disk.device_sectors = kDiskSectors;
  salvor::PartInfo whole = disk;
  whole.kind = salvor::PartKind::Region;
  std::vector<salvor::PartInfo> gaps{whole};
  std::vector<salvor::TableEntry> entries;
  const auto records = salvor::PartitionTableScan(disk, gaps, &entries);
  for (const auto& r : records) {
    if (r.sector_count == 0 && r.kind != salvor::PartKind::Region) __builtin_trap();
    // Below the region threshold only entries with a recognised file system are kept.
    if (r.sector_count < salvor::kRegionThreshold && r.fs_type == salvor::FsType::None)
      __builtin_trap();
  }
  // The backup search of the first record stored, as a whole region and as a bare start.
  if (!sectors->empty()) {
    salvor::DiskHandle handle;
    if (salvor::OpenFromPartInfo(handle, disk)) {
      const uint64_t start = sectors->begin()->first;
      salvor::FindRegionBootSector(handle, start, kDiskSectors - start);
      salvor::FindRegionBootSector(handle, start, 0);
      salvor::Close(handle);
    }
  }
  salvor::platform::SetRawDeviceOpener({});
  salvor::platform::SetDeviceIdentityHooks({}, {});
  return 0;
}
