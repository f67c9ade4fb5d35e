// The record of one disk, volume, partition, region or other target, and of every
// partition a scan produces.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace salvor {

class NodeTable;  // the found-file table of a partition, kept by the results layer

// The file system of a record. The numbers are stored in scan saves and must not change.
enum class FsType : uint32_t {
  None = 0,
  Exfat = 4,
  Fat16 = 10,
  Fat32 = 11,
  Ntfs = 12,
  ViewTable = 13,
  Carved = 14,
  RebuiltFat32 = 15,
  RebuiltExfat = 16,
};

// What a record stands for. The numbers are stored in scan saves and must not change.
enum class PartKind : uint32_t {
  None = 0,
  Volume = 1,
  Region = 2,
  TablePartition = 3,
  Disk = 4,
  Folder = 7,
  Image = 8,
  RecycleBin = 9,
  Desktop = 10,
};

// The stored number of a file system or record kind.
constexpr uint32_t CodeOf(FsType type) {
  return static_cast<uint32_t>(type);
}
constexpr uint32_t CodeOf(PartKind kind) {
  return static_cast<uint32_t>(kind);
}

// Both print their stored number, so that test failures and traces show what was held.
std::ostream& operator<<(std::ostream& out, FsType type);
std::ostream& operator<<(std::ostream& out, PartKind kind);

// The disk number every image file's entry gets.
inline constexpr uint32_t kImageFileDiskNumber = 99;

// One $MFT extent: first LBA and sector count.
struct MftExtent {
  uint64_t first_lba = 0;
  uint64_t sector_count = 0;
};

// Copies are deep for every buffer the record owns; the node table is shared, because a
// copy of a partition record still names the same found-file table.
struct PartInfo {
  int32_t shown = 0;
  uint64_t start_lba = 0;
  uint64_t volume_offset = 0;
  uint64_t sector_count = 0;
  std::u16string description;
  bool is_usb = false;
  bool trim_enabled = false;
  uint32_t disk_number = 0;
  bool is_volume = false;
  bool active = false;
  uint32_t entry_role = 0;
  char16_t drive_letter = 0;
  FsType fs_type = FsType::None;
  uint64_t free_sectors = 0;
  std::u16string volume_path;
  std::u16string label;
  std::u16string fs_name;
  uint32_t volume_serial = 0;
  std::array<uint8_t, 512> boot_sector{};
  std::vector<uint8_t> fat_table;       // byte length is fat_table.size()
  std::vector<uint8_t> cluster_bitmap;  // byte length is cluster_bitmap.size()
  std::shared_ptr<NodeTable> nodes;
  bool keep_mft_runs = false;
  std::u16string disk_description;
  std::u16string device_path;
  uint64_t device_sectors = 0;
  PartKind kind = PartKind::None;
  std::u16string target_path;
  std::u16string save_data_path;
  uint32_t scan_mode = 0;
  uint32_t live_time_min = 0;
  uint32_t live_time_max = 0;
  uint64_t data_start_lba = 0;
  uint64_t data_end_lba = 0;
  std::vector<MftExtent> mft_extents;  // count is mft_extents.size()
  // Who the device behind device_path is, when known: lets a reconnect find the same
  // device again under another path and refuse a different one under the old path.
  platform::DeviceIdentity identity;

  uint32_t FatTableBytes() const { return static_cast<uint32_t>(fat_table.size()); }
  uint32_t ClusterBitmapBytes() const { return static_cast<uint32_t>(cluster_bitmap.size()); }
  uint32_t MftExtentCount() const { return static_cast<uint32_t>(mft_extents.size()); }
};

// Whether read errors may come from a USB plug's contacts. Image files carry is_usb only
// so that they are read in small chunks; no plug lies behind them.
inline bool OnUsbDevice(const PartInfo& device) {
  return device.is_usb && device.kind != PartKind::Image &&
         device.disk_number != kImageFileDiskNumber;
}

// The name shown for a file-system code ("NTFS", "FAT32", ...); "" for none.
std::u16string FsNameOf(FsType fs_type);

}  // namespace salvor
