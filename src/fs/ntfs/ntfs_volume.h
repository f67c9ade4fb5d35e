// An NTFS volume: locating its $MFT, walking every FILE record into the partition's node
// table, its label and free space, and the records of volumes found in tables or by the
// sector scan.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"
#include "fs/ntfs/ntfs_types.h"

namespace salvor {

// The extents of $MFT from record 0 at the $MFT LCN, or at the $MFTMirr LCN when that
// fails.
bool GetMftRuns(DiskHandle& handle, const PartInfo& part, RunList& runs);
// The extents of $MFTMirr from record 1 at the same two places.
bool GetMftMirrRuns(DiskHandle& handle, const PartInfo& part, RunList& runs);

// Steps the directory and journal parsers add to a volume parse; each may be empty.
struct NtfsVolumeHooks {
  // Before the root exists: the transaction-log and change-journal analysis.
  std::function<void(DiskHandle&, PartInfo&, const FsParseOptions&)> journal;
  // After the root exists, before linking: the volume summary and the files found only
  // in directory indexes.
  std::function<void(DiskHandle&, PartInfo&, const FsParseOptions&)> index_files;
};
void SetNtfsVolumeHooks(NtfsVolumeHooks hooks);

// The whole-volume walk over an open handle; ParseNtfsPart adds the settings check and
// opens the handle itself. True only when the walk ran to the end and the tree was built.
bool ParseNtfsVolume(DiskHandle& handle, PartInfo& part, const FsParseOptions& options);
bool ParseNtfsPart(PartInfo& part, const FsParseOptions& options);

bool ReadVolumeLabel(DiskHandle& handle, PartInfo& part);
bool GetNtfsFreeSectors(DiskHandle& handle, PartInfo& part);
// The record of a volume found in a partition table (`part` starts as the disk's record).
void FillNtfsPartInfo(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> bootSector,
                      uint64_t start, uint64_t tableSectors);
// The record of a volume whose boot sector the sector scan found, with origin `origin`.
void MakeFoundNtfsPart(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> bootSector,
                       uint64_t origin);
// Whether a candidate boot sector is genuine: more than 16 of the 64 records at its $MFT
// carry their own numbers.
bool IsGenuineNtfsBootSector(DiskHandle& handle, std::span<const uint8_t> bootSector,
                             uint64_t origin);

// Installs the NTFS builder of table records (MakeRegionRecord).
void RegisterNtfsRegionBuilder();

// The cluster bitmap ($Bitmap) of the volume, for the quick scan.
bool LoadNtfsBitmap(DiskHandle& handle, const PartInfo& part, std::vector<uint8_t>& bitmap);
// Whether sectors [firstLba, lastLba] of the volume hold a free cluster; true without a
// bitmap, false when the window misses the volume. Bits beyond the bitmap are allocated.
bool WindowHasFreeCluster(const PartInfo& part, std::span<const uint8_t> bitmap, uint64_t firstLba,
                          uint64_t lastLba);

}  // namespace salvor
