// The file-system dispatcher every scan uses to parse a partition, and the one entry for
// a found file's data extents on every file system. The FAT and exFAT parsers register
// themselves here; NTFS is built in.
#pragma once

#include <cstdint>
#include <functional>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/fs_common.h"
#include "fs/ntfs/ntfs_types.h"
#include "results/file_node.h"

namespace salvor {

// Parses the partition into its node table by fs_type (12 NTFS, 10/11 FAT, 4 exFAT), over
// `handle`. False unless the setting ParseFileSys is "1", for an unknown fs_type, or when
// the parser failed or was stopped.
bool ParsePartFileSystem(PartInfo& part, DiskHandle& handle, const FsParseOptions& options);
// The same over a handle opened on the partition's own device record.
bool ParsePartFileSystem(PartInfo& part, const FsParseOptions& options);

using FsParser = std::function<bool(PartInfo&, DiskHandle&, const FsParseOptions&)>;
using FsNodeRuns = std::function<bool(PartInfo&, FileNode&, RunList&)>;
// Installs the parser and the extent reader of one fs_type; empty functions remove them.
void RegisterFsParser(FsType fsType, FsParser parser, FsNodeRuns nodeRuns);

// The extents of node `number`'s data: its joined extents when it has them, else by the
// partition's fs_type (carved and rebuilt tables: one run from startLba over the size).
// False for a missing, hidden or unnamed node, and for data that is not stored plain
// (compressed NTFS files: read them with ReadNodeData).
bool GetNodeRuns(PartInfo& part, uint32_t number, RunList& runs);

// Registers the built-in parsers and the NTFS builder of partition-table records; safe to
// call more than once.
void RegisterFileSystemParsers();

}  // namespace salvor
