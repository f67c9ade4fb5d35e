// A FAT16 or FAT32 volume: reading directories along their cluster chains, the
// whole-volume parse into the partition's node table, its label and free space, and the
// records of volumes found in partition tables or by the sector scan.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fat/fat_relocate.h"
#include "fs/fs_common.h"

namespace salvor {

// Clusters of one directory kept in memory; longer chains are followed but not stored.
inline constexpr uint32_t kMaxDirClusters = 256;

// Reads the directory that starts at `firstCluster` (0: the root) into `buffer`; returns
// the bytes read, 0 when the directory is not one (its first sector fails the directory
// test), was already read during this scan, or a stop was requested. `unreadable`, when
// given, gets one byte per sector of `buffer`: non-zero for a sector that could not be
// read and holds zeros in its place.
uint64_t ReadClusterChain(DiskHandle& handle, const PartInfo& part, std::vector<uint8_t>& buffer,
                          uint32_t firstCluster, const FsParseOptions& options = {},
                          std::vector<uint8_t>* unreadable = nullptr);

// Reads the directory at `firstCluster` into nodes below `dirNumber`, then every new
// directory below it, depth first. `map` serves the high-half repair of FAT32 entries.
void ParseFatDir(PartInfo& part, DiskHandle& handle, uint32_t firstCluster, uint32_t dirNumber,
                 bool link, bool relocateFiles, ClusterKindMap* map,
                 const FsParseOptions& options = {});

// The whole-volume parse over an open handle; ParseFatPart adds the settings check and
// opens the handle itself. False for a volume without usable geometry or when stopped.
bool ParseFatVolume(DiskHandle& handle, PartInfo& part, const FsParseOptions& options,
                    std::span<const ScanHitCode> hits = {});
bool ParseFatPart(PartInfo& part, const FsParseOptions& options);

// live_time_min/Max and data_start_lba/data_end_lba from the live files of the table.
void SummarizeFatVolume(PartInfo& part);

bool ReadFatLabel(DiskHandle& handle, PartInfo& part);
// The record of a volume found in a partition table (`part` starts as the disk's record).
void FillFatPartInfo(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> bootSector,
                     uint64_t start, uint64_t tableSectors);
// The record of a volume whose boot sector the sector scan found at `lba`.
void MakeFoundFatPart(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> bootSector,
                      uint64_t lba);

// Installs the FAT16 and FAT32 parsers and extent readers in the dispatcher, and the
// builder of table records; safe to call more than once.
void RegisterFatFileSystem();

}  // namespace salvor
