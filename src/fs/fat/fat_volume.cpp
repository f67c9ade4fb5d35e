// Whole-volume parse of FAT16 and FAT32, and the records of FAT volumes.
#include "fs/fat/fat_volume.h"

#include <algorithm>
#include <array>

#include "base/texts.h"
#include "device/boot_sector.h"
#include "device/partition_table.h"
#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_dir_entry.h"
#include "fs/fat/fat_layout.h"
#include "fs/fat/fat_runs.h"
#include "fs/fat/fat_table.h"
#include "fs/parse_fs.h"
#include "platform/platform.h"
#include "results/node_table.h"
#include "results/recycle_bin.h"

namespace salvor {

namespace {

// The folder a disk check leaves in the root: FOUND.000 and its kin.
bool IsCheckDiskFolder(std::span<const uint8_t> e) {
  // Looks only at the 8.3 name field: the first five name bytes must spell FOUND and the first two
  // extension bytes must be '0', so FOUND.000 and any FOUND.00x match. The span must hold at least
  // 10 bytes, which the 32-byte entries passed in do.
  return std::equal(e.begin(), e.begin() + 5, "FOUND") && e[8] == '0' && e[9] == '0';
}

// RebuiltFat32 gets the same FAT32 handling as Fat32: the cluster kind map and the relocation of
// entries.
bool IsFat32Kind(FsType fsType) {
  return fsType == FsType::Fat32 || fsType == FsType::RebuiltFat32;
}

}  // namespace

// Either reads the FAT16 root as one fixed region, or walks a chain through part.fat_table. The
// walk stores at most kMaxDirClusters clusters but keeps following the chain after that. Every
// cluster it reaches is marked in the scan-wide fat_visited set, so later calls and the rebuilding
// step skip it.
uint64_t ReadClusterChain(DiskHandle& handle, const PartInfo& part, std::vector<uint8_t>& buffer,
                          uint32_t firstCluster, const FsParseOptions& options,
                          std::vector<uint8_t>* unreadable) {
  buffer.clear();
  if (unreadable) unreadable->clear();
  // After a read that failed, its all-zero sectors are the ones it could not read.
  auto note = [&](bool ok, const uint8_t* at, uint32_t sectors) {
    if (!unreadable) return;
    // Appends exactly `sectors` flags for every read, so `unreadable` stays at one flag per 512
    // bytes of `buffer`.
    for (uint32_t s = 0; s < sectors; ++s) {
      const uint8_t* sector = at + size_t{s} * 512;
      unreadable->push_back(!ok &&
                            std::all_of(sector, sector + 512, [](uint8_t b) { return b == 0; }));
    }
  };
  const FatGeometry g = FatGeometryOf(part);
  // Without sectors per cluster there is no geometry to follow, and cluster_bytes would be zero.
  if (g.spc == 0) return 0;
  // The FAT16 root is a fixed run of root_sectors sectors at root_lba, not a chain. Because
  // root_lba is marked visited, a second read of the root returns 0. Example: 32 root sectors give
  // 16384 bytes.
  if (firstCluster == 0 && part.fs_type == FsType::Fat16) {
    if (g.root_sectors == 0 || !options.context->fat_visited.Insert(g.root_lba)) return 0;
    buffer.assign(size_t{g.root_sectors} * 512, 0);
    note(ReadSectorsOrZero(handle, g.root_lba, g.root_sectors, buffer.data()), buffer.data(),
         g.root_sectors);
    // On a stop the function returns 0 even though `buffer` holds data; callers treat 0 as nothing
    // to parse.
    return options.StopRequested() ? 0 : buffer.size();
  }
  // For FAT32, cluster 0 means the root, whose chain starts at root_cluster.
  uint64_t c = firstCluster == 0 ? g.root_cluster : firstCluster;
  const size_t cluster_bytes = size_t{g.spc} * 512;
  uint64_t read = 0;
  uint64_t steps = 0;
  // The step count caps the walk at the volume's cluster count, on top of the visited test below.
  while (g.IsValidCluster(c) && c != g.EndMark() && steps < g.cluster_count) {
    if (options.StopRequested()) return 0;
    ++steps;
    const uint64_t lba = g.ClusterLba(c);
    // The set is keyed by sector address and shared across the scan. A cluster already read,
    // whether by this chain looping back or by another directory, ends the walk and keeps what was
    // stored so far.
    if (!options.context->fat_visited.Insert(lba)) break;
    // After 256 clusters, nothing more is stored, but the chain is still followed so that its
    // clusters get marked. Example: with 8 sectors per cluster, the buffer tops out at 1 MiB.
    if (read < kMaxDirClusters) {
      buffer.resize((read + 1) * cluster_bytes);
      uint8_t* out = buffer.data() + read * cluster_bytes;
      note(ReadSectorsOrZero(handle, lba, g.spc, out), out, g.spc);
      // Only the first cluster is tested. If its first sector fails the directory test, the whole
      // chain is dropped. The exception is cluster 2 when its first or second entry is a FOUND.00x
      // folder.
      if (read == 0) {
        std::span<const uint8_t> first(out, cluster_bytes);
        if (!IsFatDirSector(first.subspan(0, 512))) {
          const bool check_disk = c == 2 && (IsCheckDiskFolder(first.subspan(0, 32)) ||
                                             IsCheckDiskFolder(first.subspan(32, 32)));
          if (!check_disk) {
            buffer.clear();
            if (unreadable) unreadable->clear();
            return 0;
          }
          // Keeps the run of valid 32-byte entries at the start and zeroes the rest of the
          // cluster. Example: three valid entries keep 96 bytes, and bytes 96 up to the cluster
          // end become zero.
          size_t keep = 0;
          while (keep + 32 <= cluster_bytes && IsValidFatEntry(first.subspan(keep, 32))) keep += 32;
          std::fill(out + keep, out + cluster_bytes, 0);
        }
      }
      ++read;
    }
    // The next link comes from the table LoadFatTable loaded; an entry past the loaded bytes reads
    // as 0.
    c = FatEntry(part.fat_table, g.fat16, c);
  }
  buffer.resize(read * cluster_bytes);
  // Pads or trims the flags to one per 512-byte sector of the final buffer.
  if (unreadable) unreadable->resize(buffer.size() / 512);
  return options.StopRequested() ? 0 : buffer.size();
}

// Works through a stack of directories. Each popped directory is read, its entries become new
// nodes, the FAT32 repair runs over those nodes, and its subdirectories are pushed. Because
// ReadClusterChain refuses clusters already visited, a directory reached twice is parsed only
// once, so a loop in the tree ends.
void ParseFatDir(PartInfo& part, DiskHandle& handle, uint32_t firstCluster, uint32_t dirNumber,
                 bool link, bool relocateFiles, ClusterKindMap* map,
                 const FsParseOptions& options) {
  // An explicit stack: a crafted volume may nest directories deeper than the call stack.
  struct Pending {
    uint32_t cluster;
    uint32_t number;
  };
  std::vector<Pending> stack{{firstCluster, dirNumber}};
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> unreadable;
  while (!stack.empty()) {
    if (options.StopRequested()) return;
    const Pending dir = stack.back();
    stack.pop_back();
    if (ReadClusterChain(handle, part, buffer, dir.cluster, options, &unreadable) == 0) continue;
    NodeTable& table = TableOf(part);
    // Nodes are numbered consecutively, so first_new up to end_new spans exactly the nodes this
    // directory added.
    const uint32_t first_new = table.nextNumber();
    ParseFatDirEntries(buffer, part, dir.number, link, unreadable);
    const uint32_t end_new = table.nextNumber();
    // The repair runs before the children are gathered, so the loop below reads the nodes as the
    // repair left them.
    if (map && IsFat32Kind(part.fs_type))
      RelocateFat32Entries(part, handle, *map, first_new, end_new, relocateFiles, options);
    std::vector<Pending> children;
    for (uint32_t n = first_new; n < end_new; ++n) {
      const FileNode* node = LookupNode(part, n);
      if (!node || !node->IsDir()) continue;
      if (node->first_cluster < 2) continue;  // a directory at cluster 0 would be the root again
      children.push_back({node->first_cluster, n});
    }
    // The children are pushed in reverse so that the first child listed is popped first: depth
    // first, in directory order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

// Looks only at File nodes. The minimum is the earliest non-zero creation time, and the maximum is
// the latest creation or modification time. For types other than Fat32, the data end is the
// greatest file start sector, not the end of that file.
void SummarizeFatVolume(PartInfo& part) {
  uint32_t min_time = 0;
  uint32_t max_time = 0;
  uint64_t last_lba = 0;
  NodeTable& table = TableOf(part);
  for (uint32_t n = NodeTable::kRoot + 1; n < table.nextNumber(); ++n) {
    const FileNode* node = table.LookupNode(n);
    if (!node || node->Kind() != NodeKind::File) continue;
    // A creation time of 0 counts as unset and never lowers the minimum.
    if (node->created != 0 && (min_time == 0 || node->created < min_time)) min_time = node->created;
    max_time = std::max({max_time, node->created, node->modified});
    last_lba = std::max(last_lba, node->start_lba);
  }
  part.live_time_min = min_time;
  part.live_time_max = max_time;
  part.data_start_lba = part.start_lba;
  part.data_end_lba = part.fs_type == FsType::Fat32 ? part.start_lba + part.sector_count : last_lba;
}

// The order matters. The allocation table must be loaded before any chain walk, and the root and
// lost nodes must exist before the walk hangs entries below kRoot. The map is built from the scan
// hits only for FAT32 kinds.
bool ParseFatVolume(DiskHandle& handle, PartInfo& part, const FsParseOptions& options,
                    std::span<const ScanHitCode> hits) {
  if (part.fs_type != FsType::Fat16 && part.fs_type != FsType::Fat32 &&
      part.fs_type != FsType::RebuiltFat32)
    return false;
  const FatGeometry g = FatGeometryOf(part);
  if (g.spc == 0 || g.cluster_count == 0) return false;
  // A FAT12 table read as 16-bit entries would give chains through unrelated clusters.
  if (part.fs_type == FsType::Fat16 && g.cluster_count < kMinFat16Clusters) return false;
  if (!LoadFatTable(part, handle, options)) return false;
  CreateRootAndLost(part);
  ClusterKindMap map;
  if (IsFat32Kind(part.fs_type)) map = ClusterKindMap(g, hits);
  // During the walk, files are not relocated (relocateFiles false). The pass after the walk covers
  // every node from kRoot on with relocateFiles true.
  ParseFatDir(part, handle, 0, NodeTable::kRoot, false, false, &map, options);
  if (options.StopRequested()) return false;
  RelocateFat32Entries(part, handle, map, NodeTable::kRoot, TableOf(part).nextNumber(), true,
                       options);
  SummarizeFatVolume(part);
  LinkTree(part, true);
  MergeRecycleDirs(part);
  // A stop during the final steps still makes the parse report failure.
  return !options.StopRequested();
}

bool ParseFatPart(PartInfo& part, const FsParseOptions& options) {
  // Nothing is parsed when the ParseFileSys setting is off. The handle is closed whatever the
  // parse returns.
  if (!SoftCfgOn(u"ParseFileSys")) return false;
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, part)) return false;
  const bool ok = ParseFatVolume(handle, part, options);
  Close(handle);
  return ok;
}

// Only the first entry of the root's first sector is examined. It must carry the volume-label
// attribute and not be a long-name entry. Trailing spaces and NULs are trimmed from its 11 bytes,
// so "DATA" padded with seven spaces becomes "DATA". On any failure part.label is left as it was.
bool ReadFatLabel(DiskHandle& handle, PartInfo& part) {
  const FatGeometry g = FatGeometryOf(part);
  uint64_t lba = 0;
  if (part.fs_type == FsType::Fat16) {
    lba = g.root_lba;
  } else {
    // The FAT32 root cluster must be valid before its sector address is computed.
    if (!g.IsValidCluster(g.root_cluster)) return false;
    lba = g.ClusterLba(g.root_cluster);
  }
  std::array<uint8_t, 512> sector{};
  if (!ReadSectorsOrZero(handle, lba, 1, sector.data())) return false;
  if ((sector[fat_entry::kAttributes] & kAttrVolumeLabel) == 0 ||
      (sector[fat_entry::kAttributes] & 0x3F) == kAttrLongName)
    return false;
  std::string name(reinterpret_cast<const char*>(sector.data()), 11);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
  if (name.empty()) return false;
  part.label = platform::DecodeCodePage(FatCodePage(), name);
  return true;
}

namespace {

// A zero 16-bit table size means the size lives in the FAT32 field. Any non-zero value, FAT12
// included, yields Fat16.
void SetFatType(PartInfo& part, std::span<const uint8_t> boot) {
  part.fs_type = Le16(boot, fat_bpb::kFatSize16) == 0 ? FsType::Fat32
                                                      : FsType::Fat16;  // as the table size says
  part.fs_name = FsNameOf(part.fs_type);
}

}  // namespace

void FillFatPartInfo(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> boot,
                     uint64_t start, uint64_t tableSectors) {
  part.start_lba = start;
  const uint32_t total = FatTotalSectors(boot);
  // The partition table's count wins only when it is non-zero and smaller. Example: table
  // 1,000,000 sectors against a boot total of 1,000,448 gives 1,000,000; a table count of 0 gives
  // 1,000,448.
  part.sector_count = (tableSectors != 0 && tableSectors < total) ? tableSectors : total;
  std::copy_n(boot.begin(), std::min<size_t>(boot.size(), 512), part.boot_sector.begin());
  SetFatType(part, boot);
  part.kind = PartKind::TablePartition;
  // `part` arrives as a copy of the disk's record, so its node table and allocation table are
  // dropped here.
  part.nodes.reset();
  part.fat_table.clear();
  part.volume_serial =
      Le32(boot, part.fs_type == FsType::Fat32 ? fat32_ebpb::kVolumeId : fat16_ebpb::kVolumeId);
  part.label.clear();
  ReadFatLabel(handle, part);
  part.description = part.label.empty() ? GetText(u"LocalDisk") : part.label;
  if (!GetFatFreeSectors(handle, part)) part.free_sectors = 0;
}

// Starts from an empty record and fills only the device path, start, boot-sector total, boot
// sector, type and label. No serial or free space is set.
void MakeFoundFatPart(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> boot,
                      uint64_t lba) {
  part = PartInfo{};
  part.device_path = handle.device_path;
  part.start_lba = lba;
  part.sector_count = FatTotalSectors(boot);
  std::copy_n(boot.begin(), std::min<size_t>(boot.size(), 512), part.boot_sector.begin());
  SetFatType(part, boot);
  ReadFatLabel(handle, part);
}

// Fat16 and Fat32 share one parser and one extent reader; RebuiltFat32 is not registered here. The
// builder rejects unusable boot sectors and fills a copy of the disk's record.
void RegisterFatFileSystem() {
  auto parse = [](PartInfo& part, DiskHandle& handle, const FsParseOptions& options) {
    return ParseFatVolume(handle, part, options);
  };
  auto runs = [](PartInfo& part, FileNode& node, RunList& list) {
    return GetFatNodeRuns(part, node, list);
  };
  RegisterFsParser(FsType::Fat16, parse, runs);
  RegisterFsParser(FsType::Fat32, parse, runs);
  auto builder = [](const PartInfo& disk, DiskHandle& handle, uint64_t start, uint64_t count,
                    std::span<const uint8_t> boot) -> std::optional<PartInfo> {
    if (!IsUsableFatBootSector(boot)) return std::nullopt;
    PartInfo part = disk;
    FillFatPartInfo(handle, part, boot, start, count);
    return part;
  };
  RegisterRegionBuilder(FsType::Fat16, builder);
  RegisterRegionBuilder(FsType::Fat32, builder);
}

}  // namespace salvor
