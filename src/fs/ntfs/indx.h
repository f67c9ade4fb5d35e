// Directory index records (INDX) found by the sector scan: their check and fix-ups, the
// files their live entries and the deleted entries in their slack still name, and the
// process-wide list of those files until a volume or the leftover folder takes them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device/part_info.h"
#include "fs/ntfs/indx_file_list.h"
#include "fs/ntfs/ntfs_types.h"
#include "results/file_node.h"

namespace salvor {

inline constexpr size_t kIndxRecordSize = 4096;
inline constexpr uint8_t kCodeFileRecord = 224;
inline constexpr uint8_t kCodeIndxRecord = 225;

// A structure hit of the scan as the NTFS rebuilding reads it: a FILE record (224) with
// its summary, or an INDX record (225) with the parent number of its entries.
struct NtfsScanHit {
  uint64_t lba = 0;
  uint8_t type_code = 0;
  std::shared_ptr<const LooseFileRecord> record;  // 224; null when it could not be read
  uint32_t indx_parent = 0;                       // 225
};

// Checks the update-sequence array (offset 0x28, nine entries, the sequence number at the
// end of all eight sectors) and puts the saved bytes back. False leaves the record as it
// was.
bool CheckIndxRecord(std::span<uint8_t> record);

// The parent number of the record's first named entry, kept in the hit; false when no
// entry names one.
std::optional<uint32_t> IndxRecordParent(std::span<const uint8_t> record);
bool IndxHitParent(std::span<const uint8_t> record, NtfsScanHit& hit);

// What one INDX record names: its directory (the common parent of its entries), the live
// entries and the deleted entries recovered from the slack behind them.
struct IndxListing {
  uint32_t parent = 0;
  std::vector<FileNode> live;
  std::vector<FileNode> slack;
};
// nullopt when the record is not one directory's index record.
std::optional<IndxListing> ListIndxRecord(std::span<const uint8_t> record);

// Whether an index-listed file is worth keeping: its type has a minimum size and the file
// is larger than it, or 4 GiB or more.
bool IndexedFileWanted(const FileNode& node);

// Lists the files of one fixed-up INDX record into the index-found list; returns how many
// were appended.
uint32_t ProcessIndxHit(std::span<const uint8_t> record, IndxFileList& list);

// Pairs each index-found file with the first carved file of its type folder in the
// carved-file partition (fs_type 14) that has exactly its size, which lends it its start;
// only the paired files stay listed. Returns the number paired.
uint32_t MatchIndxFilesBySize(PartInfo& carved, IndxFileList& list);

// Adds the paired index-found files whose creation time falls in the volume's live time
// range as deleted files, and removes from the list every file a volume took or already
// holds; only while the list is enabled (the end of the scan). Returns the number added.
uint32_t AddIndxFiles(PartInfo& part, IndxFileList& list);

// Places the index-found files still listed into folders "Dir%08u" under "FileLost" of
// the first NTFS volume's deleted-items tree, of the first NTFS volume, or of a new volume
// record on `devicePath` appended to `partitions`; the list is empty afterwards.
uint32_t PlaceLeftoverIndxFiles(std::vector<PartInfo>& partitions, const std::u16string& devicePath,
                                IndxFileList& list);

// The one extent {startLba, size in whole sectors} index-found files carry.
void SetSingleExtent(FileNode& node);

}  // namespace salvor
