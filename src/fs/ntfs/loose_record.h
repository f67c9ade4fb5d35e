// FILE records found by the sector scan outside any known $MFT: their summaries, and the
// origin of a volume derived from a found run of $MFT records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/sector_reader.h"
#include "fs/ntfs/ntfs_types.h"

namespace salvor {

// The summary of one record; `needsFixups` for a record still as it lay on the disk.
// nullopt without "FILE", without a usable $STANDARD_INFORMATION or without a name.
std::optional<LooseFileRecord> SummarizeFileRecord(std::span<const uint8_t> record,
                                                   bool needsFixups = true);
// The same for a record that must be read again from `lba`.
std::optional<LooseFileRecord> SummarizeFileRecordAt(DiskHandle& handle, uint64_t lba);

// Consecutive found records, the first at `FirstLba`.
struct MftRecordGroup {
  std::vector<LooseFileRecord> records;
  uint64_t first_lba = 0;
  bool first_is_mft = false;  // the first record is named "$MFT"
};
struct VolumeOrigin {
  uint64_t origin = 0;
  uint32_t sectors_per_cluster = 0;
};
// Where the volume that holds the group starts, from the $MFT or $MFTMirr runs the
// group's records describe; nullopt when the group cannot tell or the origin would lie
// before the device.
std::optional<VolumeOrigin> OriginFromMftRecords(const MftRecordGroup& group);

}  // namespace salvor
