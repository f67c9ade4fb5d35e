// An exFAT volume: its allocation table and bitmap, and the walk of its directory tree,
// live and deleted entry sets alike, into the partition's node table.
#pragma once

#include <cstdint>
#include <span>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"

namespace salvor {

// The whole-volume parse over an open handle; ParseExfatPart adds the settings check and
// opens the handle itself. False when the boot sector's geometry is unusable. A stopped
// parse still links what it found and answers true.
bool ParseExfatVolume(DiskHandle& handle, PartInfo& part, const FsParseOptions& options);
bool ParseExfatPart(PartInfo& part, const FsParseOptions& options);

// Loads the allocation table (FatTable) and the allocation bitmap (cluster_bitmap, cut to
// the length its directory entry gives) when their sizes are within bounds.
void LoadExfatTables(DiskHandle& handle, PartInfo& part);

// Reads one directory of `length` bytes from `firstCluster` and everything below it into
// the table, under `parent`. `contiguous`: the stream entry said "no FAT chain". Data
// already parsed (the options' exFAT visited set) is not parsed again.
void ParseExfatDir(DiskHandle& handle, PartInfo& part, const FsParseOptions& options,
                   uint32_t firstCluster, uint64_t length, bool contiguous, uint32_t parent,
                   bool link);

// Adds the entry sets of directory data to the table under `parent`, then reads the
// subdirectories they name. With `link` (directory data found by the scan) the data must
// first pass the directory-sector tests.
void ParseExfatEntries(DiskHandle& handle, PartInfo& part, const FsParseOptions& options,
                       std::span<const uint8_t> data, uint32_t parent, bool link);

// The volume summary: live-file time range and data extent of the partition.
void SummarizeExfatVolume(PartInfo& part);

// Installs the exFAT parser and extent reader in the dispatcher and the builder of table
// records; safe to call more than once.
void RegisterExfatParser();

}  // namespace salvor
