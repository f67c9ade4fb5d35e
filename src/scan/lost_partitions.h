// Partitions found by the scan: from partition tables and boot sectors (or their backup
// copies) anywhere on the device, at the end of the scan and, for boot sectors, at once
// while it runs; and the read requests a sampling pass makes of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "carving/hit_entry.h"
#include "device/part_info.h"
#include "device/sector_reader.h"
#include "scan/pipeline.h"

namespace salvor {

// The partition that `sector`, found at `lba`, is the boot sector or a backup copy of;
// nothing when no file system accepts it at any of the tried offsets.
std::optional<PartInfo> PartitionsFromBootSector(DiskHandle& handle,
                                                 std::span<const uint8_t> sector, uint64_t lba);

// Partitions described by the found EBR-like tables (code 222), appended to `list`.
void PartitionsFromTables(DiskHandle& handle, const HitList& hits, std::vector<PartInfo>& list);
// Partitions of the found boot sectors (codes 223, 226, 227, 230) not yet in `list`.
void PartitionsFromBootSectors(DiskHandle& handle, const HitList& hits,
                               std::vector<PartInfo>& list);

// End of scan: the found partitions, filtered by the session's settings and parsed,
// appended to `list`; the structures they used are marked as used (code 234) in `hits`.
void FoundPartitions(ScanSession& session, DiskHandle& handle, HitList& hits,
                     std::vector<PartInfo>& list);
// End of scan (with rebuild_from_loose): the NTFS, FAT and exFAT volumes rebuilt from the
// loose structures among `hits` (FILE records, directory sectors, exFAT entry runs),
// appended to `list`.
void VolumesFromLooseStructures(ScanSession& session, DiskHandle& handle, const HitList& hits,
                                std::vector<PartInfo>& list);

// Appends a parsed partition as the scan mode lists it: its live tree and its deleted
// tree as two records (the deleted-files mode keeps only the deleted one; the recycle-bin
// mode keeps the whole tree).
void AppendPicked(PartInfo part, uint32_t mode, std::vector<PartInfo>& list);

// During the scan (show_while_scanning): a found NTFS, FAT32 or exFAT boot sector becomes a
// partition of the session's result set at once when its start is new.
void LiveBootSector(ScanSession& session, uint8_t code, std::span<const uint8_t> sector,
                    uint64_t lba);

// During a sampling pass: the regions the block's boot sectors and FILE records point at
// go to the front of the queue.
void SamplingRequests(const HitList& blockHits, RequestQueue& queue, const PartInfo& device);

}  // namespace salvor
