// The partitions the device list already knows inside a scanned target, the set of
// partition starts a scan has produced, the data starts of the files parsed so far, and
// the entry through which the file-system parsers parse a partition.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"

namespace salvor {

// ---- Known partition starts and file starts -------------------------------------------

// Whether `lba` was already a known partition start; inserts it when it was not.
bool AddStart(uint64_t lba);
void ClearKnownStarts();
// The data-start LBAs of the live, named, visible files (nodes 5 and up) of `partition`
// join the known file starts of their 16384-sector blocks.
void RegisterFileStarts(const PartInfo& partition);
bool IsKnownFileStart(uint64_t lba);
void ClearKnownFileStarts();

// ---- Parsing a partition --------------------------------------------------------------

enum class ParseOutcome {
  kParsed,    // the file-system parser built the partition's tree
  kRefused,   // the parser could not parse it
  kNoParser,  // no parser for this FsType, or parsing is switched off
};
// A file system's parser: fills the record's node table from the device.
using FileSystemParser = ParseOutcome (*)(DiskHandle& device, PartInfo& partition,
                                          std::shared_ptr<FsParseContext> context);
// NTFS (12), FAT (10, 11) and exFAT (4) install theirs when the program starts.
void SetFileSystemParser(uint32_t fs_type, FileSystemParser parser);
// Parses by FsType when the setting ParseFileSys is "1", sharing `context` (the current
// scan's when null) with the other parses.
ParseOutcome ParsePartFileSystem(DiskHandle& device, PartInfo& partition,
                                 std::shared_ptr<FsParseContext> context = nullptr);

// ---- Add real part info ----------------------------------------------------------------

// The volumes of the device list inside the current device's range (the volume itself for
// a volume); for an image file, which the device list does not hold, the partitions its
// own tables describe. Records are ready to be read through the physical disk.
std::vector<PartInfo> KnownPartitionsOfTarget(const PartInfo& device);

// Appends each known partition whose start is new and which its file-system parser does
// not refuse (one without a parser is kept with an empty tree, so it is still listed), and
// registers its file starts. With `live`, each parsed partition also goes to the result
// set at once.
void RealPartitions(const PartInfo& device, std::vector<PartInfo>& list, bool live);

}  // namespace salvor
