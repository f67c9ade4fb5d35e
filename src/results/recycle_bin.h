// Recycle-bin restoration: recycled items ("$R..." with their "$I..." info files) are
// copied back under their original names, both along their original path inside the
// recycle folder and at their original place below the root, as deleted items. Also the
// reductions of a table to chosen folders or to the recycle bin.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/part_info.h"
#include "results/node_table.h"

namespace salvor {

// The bytes of a file node's data, at most `limit` of them; nullopt when unreadable.
using NodeBytesReader =
    std::function<std::optional<std::vector<uint8_t>>(const FileNode& node, uint64_t limit)>;

inline constexpr uint64_t kRecycleInfoMaxBytes = 10'240;
inline constexpr size_t kRecycleNameMax = 260;

// A live node named "$RECYCLE.BIN" in any letter case.
bool IsRecycleBinName(const FileNode& node);

// The original path of an info file's bytes, without its drive ("\Users\Ann\plan.docx"):
// version 1 (path at byte 24, 260 units) and version 2 (unit count at 24, path at 28)
// by their headers, anything else by searching the last ":\". nullopt when there is none
// or the name is empty or longer than 260 units.
std::optional<std::u16string> ParseRecycleInfo(std::span<const uint8_t> bytes);
// The info file read through `read` (1 to 10,240 bytes, all of them) and parsed.
std::optional<std::u16string> ReadRecycleInfo(const FileNode& info, const NodeBytesReader& read);

// The components of an original path as names safe for the tree: the drive part dropped,
// split at "\" and "/", "", "." and ".." dropped, NUL and control characters replaced.
std::vector<std::u16string> RecyclePathComponents(std::u16string_view path);

// Finds or makes (as deleted directories) the chain of folders below `start`.
uint32_t EnsurePathFolders(NodeTable& table, uint32_t start,
                           std::span<const std::u16string> components);
// Copies `source` and everything below it under `folder` as deleted items, named
// `newName` when it is not empty (merging into a same-named directory). Refused for a
// missing source and for a folder that is the source or lies below it.
bool CopyUnder(NodeTable& table, uint32_t folder, uint32_t source, std::u16string_view newName);
// Copies a data item to its original path inside `dest` and below the root.
void RestoreItem(NodeTable& table, uint32_t dest, uint32_t item, std::u16string_view path);
// Pairs the data items of `source` with their info files and restores them under `dest`.
void RestoreFolder(NodeTable& table, uint32_t dest, uint32_t source, const NodeBytesReader& read);
// Renames every recycle folder below the root to the text "RecycleBin" and restores its
// items (exFAT, FAT32, NTFS and their rebuilt forms; FAT16 is left alone). Without a
// reader the folders are renamed only.
void FixRecycleBin(NodeTable& table, FsType fsType, const NodeBytesReader& read);

// FAT and exFAT: a recycled folder's "$R" directory and the deleted entry of the
// original folder share their first sector; the entry gets copies of the folder's
// children. Ends with MergeTwinDirs.
void MergeRecycleDirs(NodeTable& table);
void MergeRecycleDirs(PartInfo& part);

// Keeps only the folders reached by `paths` (each a list of components from the root)
// and everything below them. False, and the table untouched, when they hold no file.
bool KeepFolders(NodeTable& table, const std::vector<std::vector<std::u16string>>& paths,
                 FsType fsType);
// A copy of the record reduced to the recycle folder (as FixRecycleBin named it) and
// "FileLost"; nullopt when they hold no file.
std::optional<PartInfo> SeparateRecycleBin(PartInfo& part);

}  // namespace salvor
