// The partitions the device list already knows inside a scanned target, the set of
// partition starts a scan has produced, the data starts of the files parsed so far, and
// the entry through which the file-system parsers parse a partition.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "device/enumeration.h"
#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"

namespace salvor {

class ResultSet;

// ---- Known partition starts and file starts -------------------------------------------

// What one scan has listed so far: the partition starts, and the data starts of the files
// of the partitions it parsed.
class KnownStarts {
 public:
  // Whether `lba` was already a known partition start; inserts it when it was not.
  bool Add(uint64_t lba);
  void Clear();
  // The data-start LBAs of the live, named, visible files (nodes 5 and up) of `partition`
  // join the known file starts of their 16384-sector blocks.
  void RegisterFileStarts(const PartInfo& partition);
  bool IsFileStart(uint64_t lba) const;
  void ClearFileStarts();

 private:
  mutable std::mutex lock_;
  std::set<uint64_t> starts_;
  std::map<uint64_t, std::vector<uint64_t>> file_starts_;
};

// ---- Parsing a partition --------------------------------------------------------------

enum class ParseOutcome {
  kParsed,    // the file-system parser built the partition's tree
  kRefused,   // the parser could not parse it
  kNoParser,  // no parser for this fs_type, or parsing is switched off
};
// A file system's parser: fills the record's node table from the device.
using FileSystemParser = ParseOutcome (*)(DiskHandle& device, PartInfo& partition,
                                          std::shared_ptr<FsParseContext> context);
// NTFS (12), FAT (10, 11) and exFAT (4) install theirs when the program starts.
void SetFileSystemParser(FsType fs_type, FileSystemParser parser);
// Parses by fs_type when the setting ParseFileSys is "1", sharing `context` (a fresh one
// when null) with the other parses.
ParseOutcome ParsePartFileSystem(DiskHandle& device, PartInfo& partition,
                                 std::shared_ptr<FsParseContext> context = nullptr);

// ---- Add real part info ----------------------------------------------------------------

// The volumes of `devices` inside the current device's range (the volume itself for a
// volume); for an image file, which the device list does not hold, the partitions its own
// tables describe. Records are ready to be read through the physical disk.
std::vector<PartInfo> KnownPartitionsOfTarget(const PartInfo& device, const DeviceLists& devices);

// Appends each known partition whose start is new and which its file-system parser does
// not refuse (one without a parser is kept with an empty tree, so it is still listed), and
// registers its file starts in `starts`; the parses share `context`. With `live` (a result
// set), each parsed partition also goes there at once.
void RealPartitions(const PartInfo& device, const DeviceLists& devices, std::vector<PartInfo>& list,
                    KnownStarts& starts, const std::shared_ptr<FsParseContext>& context,
                    ResultSet* live);

}  // namespace salvor
