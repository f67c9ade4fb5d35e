// The record of one disk, volume, partition, region or other target, and of every
// partition a scan produces.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace salvor {

class NodeTable;  // the found-file table of a partition, kept by the results layer

// File-system codes of PartInfo::FsType.
enum FsTypeCode : uint32_t {
  kFsNone = 0,
  kFsExfat = 4,
  kFsFat16 = 10,
  kFsFat32 = 11,
  kFsNtfs = 12,
  kFsViewTable = 13,
  kFsCarved = 14,
  kFsRebuiltFat32 = 15,
  kFsRebuiltExfat = 16,
};

// Entry kinds of PartInfo::Kind.
enum PartKind : uint32_t {
  kKindVolume = 1,
  kKindRegion = 2,
  kKindTablePartition = 3,
  kKindDisk = 4,
  kKindFolder = 7,
  kKindImage = 8,
  kKindRecycleBin = 9,
  kKindDesktop = 10,
};

// The disk number every image file's entry gets.
inline constexpr uint32_t kImageFileDiskNumber = 99;

// One $MFT extent: first LBA and sector count.
struct MftExtent {
  uint64_t FirstLba = 0;
  uint64_t SectorCount = 0;
};

// Copies are deep for every buffer the record owns; the node table is shared, because a
// copy of a partition record still names the same found-file table.
struct PartInfo {
  int32_t Shown = 0;
  uint64_t StartLba = 0;
  uint64_t VolumeOffset = 0;
  uint64_t SectorCount = 0;
  std::u16string Description;
  uint32_t IsUsb = 0;
  uint32_t TrimEnabled = 0;
  uint32_t DiskNumber = 0;
  uint32_t IsVolume = 0;
  uint32_t Active = 0;
  uint32_t EntryRole = 0;
  char16_t DriveLetter = 0;
  uint32_t FsType = kFsNone;
  uint64_t FreeSectors = 0;
  std::u16string VolumePath;
  std::u16string Label;
  std::u16string FsName;
  uint32_t VolumeSerial = 0;
  std::array<uint8_t, 512> BootSector{};
  std::vector<uint8_t> FatTable;       // byte length is FatTable.size()
  std::vector<uint8_t> ClusterBitmap;  // byte length is ClusterBitmap.size()
  std::shared_ptr<NodeTable> Nodes;
  uint32_t KeepMftRuns = 0;
  std::u16string DiskDescription;
  std::u16string DevicePath;
  uint64_t DeviceSectors = 0;
  uint32_t Kind = 0;
  std::u16string TargetPath;
  std::u16string SaveDataPath;
  uint32_t ScanMode = 0;
  uint32_t LiveTimeMin = 0;
  uint32_t LiveTimeMax = 0;
  uint64_t DataStartLba = 0;
  uint64_t DataEndLba = 0;
  std::vector<MftExtent> MftExtents;  // count is MftExtents.size()
  // Who the device behind DevicePath is, when known: lets a reconnect find the same
  // device again under another path and refuse a different one under the old path.
  platform::DeviceIdentity Identity;

  uint32_t FatTableBytes() const { return static_cast<uint32_t>(FatTable.size()); }
  uint32_t ClusterBitmapBytes() const { return static_cast<uint32_t>(ClusterBitmap.size()); }
  uint32_t MftExtentCount() const { return static_cast<uint32_t>(MftExtents.size()); }
};

// Whether read errors may come from a USB plug's contacts. Image files carry IsUsb only
// so that they are read in small chunks; no plug lies behind them.
inline bool OnUsbDevice(const PartInfo& device) {
  return device.IsUsb != 0 && device.Kind != kKindImage &&
         device.DiskNumber != kImageFileDiskNumber;
}

// The name shown for a file-system code ("NTFS", "FAT32", ...); "" for none.
std::u16string FsNameOf(uint32_t fs_type);

}  // namespace salvor
