// Dispatch by file-system type.
#include "fs/parse_fs.h"
#include "fs/recycle_repair.h"

#include <map>
#include <mutex>

#include "base/texts.h"
#include "fs/exfat/exfat_volume.h"
#include "fs/fat/fat_volume.h"
#include "fs/ntfs/attr_list.h"
#include "fs/ntfs/journal_candidates.h"
#include "fs/ntfs/node_data.h"
#include "fs/ntfs/ntfs_volume.h"
#include "fs/ntfs/rebuild.h"
#include "results/node_table.h"

namespace salvor {

// Posts only when status is enabled and a status sink exists; otherwise this does nothing.
void FsParseOptions::PostStatus(std::u16string_view caption, std::u16string_view text) const {
  if (show_status && context && context->status) context->status->PostText(caption, text);
}

// Adds the node to the counter matching its kind; without stats attached, nothing is counted.
void FsParseOptions::Count(const FileNode& node) const {
  if (!stats) return;
  switch (node.Kind()) {
    case NodeKind::DeletedFile:
      ++stats->deleted_files;
      break;
    case NodeKind::File:
      ++stats->files;
      break;
    case NodeKind::DeletedDir:
      ++stats->deleted_dirs;
      break;
    case NodeKind::Dir:
      ++stats->dirs;
      break;
  }
}

namespace {

// The parser and extent reader of one file-system type; either may be empty.
struct Entry {
  FsParser parser;
  FsNodeRuns node_runs;
};

// Function-local statics are built on first use, so registration from other start-up code finds
// them ready.
std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
// Starts with NTFS only; every other type appears once RegisterFsParser installs it.
std::map<FsType, Entry>& Registry() {
  static std::map<FsType, Entry> registry{
      {FsType::Ntfs,
       {[](PartInfo& part, DiskHandle& handle, const FsParseOptions& options) {
          return ParseNtfsVolume(handle, part, options);
        },
        [](PartInfo& part, FileNode& node, RunList& runs) {
          return GetNtfsNodeRuns(part, node, runs);
        }}}};
  return registry;
}

// Returns a copy, so callers run the functions after the lock is released. An unknown type gives
// both functions empty.
Entry Lookup(FsType fsType) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto it = Registry().find(fsType);
  return it == Registry().end() ? Entry{} : it->second;
}

}  // namespace

// The setting is read on each call. A type with no parser gives false, not an error.
bool ParsePartFileSystem(PartInfo& part, DiskHandle& handle, const FsParseOptions& options) {
  if (SettingValue(u"ParseFileSys") != u"1") return false;
  const Entry entry = Lookup(part.fs_type);
  return entry.parser && entry.parser(part, handle, options);
}

// The handle is opened and closed around the one parse.
bool ParsePartFileSystem(PartInfo& part, const FsParseOptions& options) {
  if (SettingValue(u"ParseFileSys") != u"1") return false;
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, part)) return false;
  const bool ok = ParsePartFileSystem(part, handle, options);
  Close(handle);
  return ok;
}

void RegisterFsParser(FsType fsType, FsParser parser, FsNodeRuns nodeRuns) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  // Only when both functions are empty is the entry removed; one empty function still installs an
  // entry whose other half is empty.
  if (!parser && !nodeRuns) {
    Registry().erase(fsType);
  } else {
    Registry()[fsType] = Entry{std::move(parser), std::move(nodeRuns)};
  }
}

bool GetNodeRuns(PartInfo& part, uint32_t number, RunList& runs) {
  runs.clear();
  FileNode* node = LookupNode(part, number);
  if (!node || node->IsHidden() || !node->name) return false;
  if (node->runs_format == RunsFormat::Extents) {
    if (IsCompressedNode(*node)) return false;
    // Joined extents are stored in 16-byte units; an empty or ragged buffer is refused.
    if (node->runs.empty() || node->runs.size() % 16 != 0) return false;
    runs = ExtentsToRuns(*node, part);
    return !runs.empty();
  }
  switch (part.fs_type) {
    case FsType::Carved:
    case FsType::RebuiltFat32:
    case FsType::RebuiltExfat:
      // Carved and rebuilt exFAT tables always get one contiguous run; rebuilt FAT32 does so only
      // without a FAT. For example, size 1000 gives (1000+511)/512 = 2 sectors from start_lba.
      if (part.fs_type != FsType::RebuiltFat32 || part.fat_table.empty()) {
        Run run;
        run.start_lba = node->start_lba;
        run.sectors = (node->size + 511) / 512;
        runs.push_back(run);
        return true;
      }
      break;
    default:
      break;
  }
  // A rebuilt FAT32 table with a FAT is read through the regular FAT32 extent reader.
  const FsType type = part.fs_type == FsType::RebuiltFat32 ? FsType::Fat32 : part.fs_type;
  const Entry entry = Lookup(type);
  return entry.node_runs && entry.node_runs(part, *node, runs);
}

void RegisterFileSystemParsers() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls register everything once.
  std::call_once(once, [] {
    RegisterNtfsRegionBuilder();
    // The NTFS walk reads the transaction log and change journal before the root exists,
    // and ends with the live-file summary and the files found only in index records.
    NtfsVolumeHooks ntfs_hooks;
    ntfs_hooks.journal = [](DiskHandle& handle, PartInfo& part, const FsParseOptions& options) {
      AnalyzeJournal(handle, part, options);
    };
    ntfs_hooks.index_files = [](DiskHandle&, PartInfo& part, const FsParseOptions& options) {
      SummarizeVolume(part);
      if (options.context) AddIndxFiles(part, options.context->indx_files);
    };
    SetNtfsVolumeHooks(std::move(ntfs_hooks));
    RegisterFatFileSystem();
    RegisterExfatParser();
    InstallRecycleBinRepair(RepairRecycleBin);
  });
}

}  // namespace salvor
