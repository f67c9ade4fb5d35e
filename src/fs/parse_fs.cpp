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

void FsParseOptions::Count(const FileNode& node) const {
  if (!Stats) return;
  switch (node.Kind()) {
    case NodeKind::DeletedFile:
      ++Stats->DeletedFiles;
      break;
    case NodeKind::File:
      ++Stats->Files;
      break;
    case NodeKind::DeletedDir:
      ++Stats->DeletedDirs;
      break;
    case NodeKind::Dir:
      ++Stats->Dirs;
      break;
  }
}

namespace {

struct Entry {
  FsParser parser;
  FsNodeRuns nodeRuns;
};

std::mutex& RegistryLock() {
  static std::mutex lock;
  return lock;
}
std::map<uint32_t, Entry>& Registry() {
  static std::map<uint32_t, Entry> registry{
      {kFsNtfs,
       {[](PartInfo& part, DiskHandle& handle, const FsParseOptions& options) {
          return ParseNtfsVolume(handle, part, options);
        },
        [](PartInfo& part, FileNode& node, RunList& runs) {
          return GetNtfsNodeRuns(part, node, runs);
        }}}};
  return registry;
}

Entry Lookup(uint32_t fsType) {
  std::lock_guard<std::mutex> guard(RegistryLock());
  auto it = Registry().find(fsType);
  return it == Registry().end() ? Entry{} : it->second;
}

}  // namespace

bool ParsePartFileSystem(PartInfo& part, DiskHandle& handle, const FsParseOptions& options) {
  if (GetSoftCfg(u"ParseFileSys") != u"1") return false;
  const Entry entry = Lookup(part.FsType);
  return entry.parser && entry.parser(part, handle, options);
}

bool ParsePartFileSystem(PartInfo& part, const FsParseOptions& options) {
  if (GetSoftCfg(u"ParseFileSys") != u"1") return false;
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, part)) return false;
  const bool ok = ParsePartFileSystem(part, handle, options);
  Close(handle);
  return ok;
}

void RegisterFsParser(uint32_t fsType, FsParser parser, FsNodeRuns nodeRuns) {
  std::lock_guard<std::mutex> guard(RegistryLock());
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
  if (node->flags.Has(NodeFlag::Extents)) {
    if (IsCompressedNode(*node)) return false;
    if (node->extraLen == 0 || node->extraLen % 16 != 0 || node->runs.size() != node->extraLen)
      return false;
    runs = ExtentsToRuns(*node, part);
    return !runs.empty();
  }
  switch (part.FsType) {
    case kFsCarved:
    case kFsRebuiltFat32:
    case kFsRebuiltExfat:
      if (part.FsType != kFsRebuiltFat32 || part.FatTable.empty()) {
        Run run;
        run.StartLba = node->startLba;
        run.Sectors = (node->size + 511) / 512;
        runs.push_back(run);
        return true;
      }
      break;
    default:
      break;
  }
  const uint32_t type = part.FsType == kFsRebuiltFat32 ? kFsFat32 : part.FsType;
  const Entry entry = Lookup(type);
  return entry.nodeRuns && entry.nodeRuns(part, *node, runs);
}

void RegisterFileSystemParsers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterNtfsRegionBuilder();
    // The NTFS walk reads the transaction log and change journal before the root exists,
    // and ends with the live-file summary and the files found only in index records.
    NtfsVolumeHooks ntfs_hooks;
    ntfs_hooks.Journal = [](DiskHandle& handle, PartInfo& part, const FsParseOptions& options) {
      AnalyzeJournal(handle, part, options);
    };
    ntfs_hooks.IndexFiles = [](DiskHandle&, PartInfo& part, const FsParseOptions& options) {
      SummarizeVolume(part);
      if (options.Context) AddIndxFiles(part, options.Context->indx_files);
    };
    SetNtfsVolumeHooks(std::move(ntfs_hooks));
    RegisterFatFileSystem();
    RegisterExfatParser();
    InstallRecycleBinRepair(RepairRecycleBin);
  });
}

}  // namespace salvor
