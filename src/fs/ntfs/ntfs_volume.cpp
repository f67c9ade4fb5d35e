// The whole-volume walk of the master file table and the volume's own facts.
#include "fs/ntfs/ntfs_volume.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "base/texts.h"
#include "base/tracked_memory.h"
#include "device/enumeration.h"
#include "device/partition_table.h"
#include "fs/ntfs/attr_list.h"
#include "fs/ntfs/known_runs.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/node_data.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/run_list.h"
#include "results/node_table.h"

namespace salvor {

namespace {

// Finds the $MFT of an NTFS volume from the two LCNs in its boot sector, walks its runs in 4 MiB
// chunks, and turns each FILE record into a node of the partition's table. The registered hooks,
// root creation and linking then build the tree. SystemRuns, RecordLba and the walk all place
// records by one rule: two sectors per record. The same $MFT lookup serves the label (record 3)
// and the cluster bitmap (record 6), and the bitmap drives both the free-space count and the quick
// scan's free-cluster test. FillNtfsPartInfo and MakeFoundNtfsPart build volume records for table
// entries and for scan finds.
constexpr uint32_t kChunkSectors = 8192;  // 4 MiB, 4096 records
// The walk skips a run longer than this many sectors, but its records still advance the record
// count.
constexpr uint64_t kMaxRunSectors = 0xFFFFE000ull;
constexpr uint16_t kTrackSite = 311;
constexpr uint32_t kMaxLabelUnits = 259;
constexpr uint32_t kBootCheckRecords = 64;

// Guards Hooks(): SetNtfsVolumeHooks writes under it and ParseNtfsVolume copies under it.
std::mutex& HookLock() {
  static std::mutex lock;
  return lock;
}
NtfsVolumeHooks& Hooks() {
  static NtfsVolumeHooks hooks;
  return hooks;
}

// LBA of cluster `lcn` of a volume at `start`, or kSparseLba when it cannot be one.
uint64_t ClusterLba(uint64_t start, uint64_t lcn, uint64_t spc) {
  // The division bound keeps lcn * spc from overflowing; e.g. start 2048, lcn 786432, spc 8 gives
  // 2048 + 6291456 = 6293504.
  if (spc == 0 || lcn >= kSparseLba / spc || IsSparseLba(start)) return kSparseLba;
  const uint64_t lba = start + lcn * spc;
  return IsSparseLba(lba) ? kSparseLba : lba;
}

// The runs of the $DATA of the record at `lba` (record `index` of the table there).
bool DataRunsOfRecord(DiskHandle& handle, const PartInfo& part, uint64_t lba, RunList& runs) {
  if (IsSparseLba(lba)) return false;
  std::vector<uint8_t> r(kMftRecordSize);
  ReadMftRecord(handle, lba, r.data());
  auto off = FindAttr(r, kAttrData);
  if (!off) return false;
  auto pairs = MappingPairs(r, *off);
  // A mapping-pair array of two bytes or fewer is refused as giving no usable runs.
  if (!pairs || pairs->size() <= 2) return false;
  return DecodeRunsToLba(*pairs, part, runs);
}

bool SystemRuns(DiskHandle& handle, const PartInfo& part, uint32_t record, RunList& runs) {
  const uint64_t spc = NtfsSectorsPerCluster(part);
  // Tries the boot-sector LCN at 0x30 first, then the one at 0x38; the first that yields runs
  // wins.
  for (size_t field : {size_t{0x30}, size_t{0x38}}) {
    const uint64_t lba = ClusterLba(part.start_lba, Le64(part.boot_sector, field), spc);
    if (IsSparseLba(lba)) continue;
    // Cleared before each try, so runs from a failed first try never reach the second.
    runs.clear();
    // Each record spans two sectors, so record `record` lies 2 * record sectors after the table's
    // start.
    if (DataRunsOfRecord(handle, part, lba + 2 * record, runs)) return true;
  }
  runs.clear();
  return false;
}

// Where record `n` of the $MFT lies, through the runs.
uint64_t RecordLba(const RunList& runs, uint64_t n) {
  // Each run holds sectors / 2 records. E.g. with runs of 100 and 50 sectors, n = 60 passes the
  // first run's 50, leaving 10, so the record is at the second run's start + 20. A sparse run, or
  // n past the end, gives kSparseLba.
  for (const Run& run : runs) {
    const uint64_t held = run.sectors / 2;
    if (n < held) return IsSparseLba(run.start_lba) ? kSparseLba : run.start_lba + 2 * n;
    n -= held;
  }
  return kSparseLba;
}

}  // namespace

bool GetMftRuns(DiskHandle& handle, const PartInfo& part, RunList& runs) {
  return SystemRuns(handle, part, 0, runs);
}

bool GetMftMirrRuns(DiskHandle& handle, const PartInfo& part, RunList& runs) {
  return SystemRuns(handle, part, 1, runs);
}

void SetNtfsVolumeHooks(NtfsVolumeHooks hooks) {
  std::lock_guard<std::mutex> guard(HookLock());
  Hooks() = std::move(hooks);
}

bool ParseNtfsVolume(DiskHandle& handle, PartInfo& part, const FsParseOptions& options) {
  // Null without a context, so ParseFileRecord then runs without the known-run registry.
  KnownNtfsRuns* const known_runs = options.context ? &options.context->ntfs_runs : nullptr;
  RunList mft;
  // A zero cluster size is refused first, since every sector count below multiplies by it.
  if (NtfsSectorsPerCluster(part) == 0 || !GetMftRuns(handle, part, mft)) return false;
  NodeTable& table = TableOf(part);
  TrackedBuffer buffer(uint64_t{kChunkSectors} * 512, kTrackSite);
  std::vector<FileNode> deferred;
  bool stopped = false;
  uint64_t position = 0;  // record number of the next record along the runs

  for (const Run& run : mft) {
    if (options.StopRequested()) {
      stopped = true;
      break;
    }
    const uint64_t sectors = run.clusters * NtfsSectorsPerCluster(part);
    // Skipped runs still advance position by their record count (e.g. 16 clusters of 8 sectors add
    // 64), so the records after them keep their true numbers.
    if (sectors == 0 || sectors > kMaxRunSectors || IsSparseLba(run.start_lba)) {
      position += sectors / 2;
      continue;
    }
    // done + 1 < sectors ends the loop once fewer than two sectors, less than one record, remain.
    for (uint64_t done = 0; done + 1 < sectors && !stopped; done += kChunkSectors) {
      if (options.StopRequested()) {
        stopped = true;
        break;
      }
      // E.g. a run of 10000 sectors is read as 8192 sectors (4096 records), then 1808 (904
      // records).
      const uint32_t chunk =
          static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, sectors - done));
      const uint32_t records = chunk / 2;
      if (records == 0) break;
      const uint64_t lba = run.start_lba + done;
      ReadMftRecords(handle, lba, records, buffer.data());  // failures read as zeros
      for (uint32_t i = 0; i < records; ++i, ++position) {
        const std::span<const uint8_t> rec(buffer.data() + size_t{i} * kMftRecordSize,
                                           kMftRecordSize);
        FileNode node;
        // position advances in the loop header even for refused records, so numbering never
        // drifts.
        if (position >= kMaxRecordNumber ||
            !ParseFileRecord(rec, part, node, static_cast<uint32_t>(position), known_runs))
          continue;
        if (!node.IsHidden()) options.Count(node);
        // Record 3 is held back with its number cleared and added only after the walk.
        if (node.number == 3) {
          node.number = 0;
          deferred.push_back(std::move(node));
          continue;
        }
        if (node.IsFile() && !node.HoldsAttrList() && !node.IsHidden()) {
          // A resident file's data lies in its own record, two sectors per record into this chunk.
          // A non-resident one starts at its first run's LBA, or at 0 when its runs do not decode.
          if (node.flags.Has(NodeFlag::Resident)) {
            node.start_lba = lba + 2 * uint64_t{i};
          } else {
            RunList runs;
            node.start_lba = DecodeRunsToLba(node.runs, part, runs) ? runs.front().start_lba : 0;
          }
        }
        AddNode(part, std::move(node), false);
      }
    }
    if (stopped) break;
  }
  // $MFT, $AttrDef and $Volume take numbers after the last record.
  for (FileNode& node : deferred) {
    // Uses the same start rule as the walk but without the hidden check; a resident deferred node
    // keeps the start_lba it had.
    if (node.IsFile() && !node.HoldsAttrList()) {
      RunList runs;
      if (!node.flags.Has(NodeFlag::Resident))
        node.start_lba = DecodeRunsToLba(node.runs, part, runs) ? runs.front().start_lba : 0;
    }
    AddNode(part, std::move(node), false);
  }
  // Joining spilled files needs the whole table, so a stopped walk skips it; attribute lists are
  // still resolved for whatever was added.
  if (!stopped) JoinSpilledFiles(handle, part, mft);
  ResolveAttrLists(part);

  // Extents and the known-run registry change only after a full walk that found a live node. The
  // list is cleared first, so a new parse replaces the old extents.
  if (!stopped && table.CountLive() > 0) {
    part.mft_extents.clear();
    for (const Run& run : mft)
      if (!IsSparseLba(run.start_lba)) part.mft_extents.push_back({run.start_lba, run.sectors});
    if (options.context) {
      options.context->ntfs_runs.RegisterMftRuns(mft);
      RunList mirror;
      // The $MFTMirr runs are registered too when record 1 yields them.
      if (GetMftMirrRuns(handle, part, mirror)) options.context->ntfs_runs.RegisterMftRuns(mirror);
    }
  }
  // Nodes added before a stop stay in the table, yet the parse reports failure and no tree is
  // built.
  if (stopped || options.StopRequested()) return false;

  // Hooks are copied under the lock and called outside it, so a hook may run long or call
  // SetNtfsVolumeHooks without deadlocking.
  NtfsVolumeHooks hooks;
  {
    std::lock_guard<std::mutex> guard(HookLock());
    hooks = Hooks();
  }
  if (hooks.journal) hooks.journal(handle, part, options);
  CreateRootAndLost(part);
  if (hooks.index_files) hooks.index_files(handle, part, options);
  LinkTree(part, true);
  options.PostStatus(GetText(u"RebuildDir"), GetText(u"WaitScanData"));
  CompactTable(part);
  return true;
}

bool ParseNtfsPart(PartInfo& part, const FsParseOptions& options) {
  // Parsing runs only when the ParseFileSys setting is exactly "1".
  if (SettingValue(u"ParseFileSys") != u"1") return false;
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, part)) return false;
  const bool ok = ParseNtfsVolume(handle, part, options);
  Close(handle);
  return ok;
}

bool ReadVolumeLabel(DiskHandle& handle, PartInfo& part) {
  RunList mft;
  if (!GetMftRuns(handle, part, mft)) return false;
  const uint64_t lba = RecordLba(mft, 3);
  if (IsSparseLba(lba)) return false;
  std::vector<uint8_t> r(kMftRecordSize);
  ReadMftRecord(handle, lba, r.data());
  auto off = FindAttr(r, kAttrVolumeName);
  if (!off) return false;
  auto value = ResidentValue(r, *off);
  if (!value) return false;
  std::u16string label;
  // Reads little-endian UTF-16 units until a NUL, the value's end or 259 units, dropping an odd
  // trailing byte; e.g. the eight bytes of "Data" followed by a NUL unit give "Data".
  for (size_t i = 0; i + 1 < value->size() && label.size() < kMaxLabelUnits; i += 2) {
    const char16_t c = static_cast<char16_t>(Le16(*value, i));
    if (c == 0) break;
    label.push_back(c);
  }
  // The label is written even when empty, in which case the result is false.
  part.label = label;
  return !label.empty();
}

namespace {

// The data of record 6 ($Bitmap).
bool ReadBitmapFile(DiskHandle& handle, const PartInfo& part, std::vector<uint8_t>& bitmap) {
  RunList mft;
  if (!GetMftRuns(handle, part, mft)) return false;
  const uint64_t lba = RecordLba(mft, 6);
  if (IsSparseLba(lba)) return false;
  std::vector<uint8_t> r(kMftRecordSize);
  ReadMftRecord(handle, lba, r.data());
  FileNode node;
  if (!ParseFileRecord(r, part, node, 6) || node.size == 0 || node.IsHidden()) return false;
  if (node.flags.Has(NodeFlag::Resident)) node.start_lba = lba;
  // One bit per cluster: a volume of 2^48 sectors needs at most 2^45 bytes; refuse more
  // than the volume could use.
  const uint64_t spc = NtfsSectorsPerCluster(part);
  // E.g. 209715200 sectors at 8 per cluster make 26214400 clusters, or 3276800 bytes, plus 4096
  // for a limit of 3280896. A 4 GiB cap applies too.
  const uint64_t limit = part.sector_count / spc / 8 + 4096;
  if (node.size > limit || node.size > (uint64_t{1} << 32)) return false;
  bitmap.assign(node.size, 0);
  uint64_t copied = 0;
  if (!ReadNodeData(handle, node, part, {}, node.size, bitmap.data(), &copied)) return false;
  // A short read counts as failure, so a partly filled bitmap is never returned as whole.
  return copied == node.size;
}

}  // namespace

bool GetNtfsFreeSectors(DiskHandle& handle, PartInfo& part) {
  std::vector<uint8_t> bitmap;
  if (!ReadBitmapFile(handle, part, bitmap)) return false;
  uint64_t bits = 0;
  // Each set bit is an allocated cluster. E.g. 1000 bits at 8 sectors per cluster use 8000
  // sectors, leaving 92000 of 100000 free; use beyond the volume clamps free space to 0.
  for (uint8_t b : bitmap) bits += std::popcount(b);
  const uint64_t used = bits * NtfsSectorsPerCluster(part);
  part.free_sectors = used < part.sector_count ? part.sector_count - used : 0;
  return true;
}

void FillNtfsPartInfo(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> boot,
                      uint64_t start, uint64_t tableSectors) {
  part.start_lba = start;
  const uint64_t total = Le64(boot, ntfs_boot::kTotalSectors);
  // The table's length wins only when non-zero and shorter than the boot sector's; e.g. table
  // 1000000 against boot 999999 keeps 999999.
  part.sector_count = (tableSectors != 0 && tableSectors < total) ? tableSectors : total;
  // start_lba and the boot sector must be in place before ReadVolumeLabel and GetNtfsFreeSectors,
  // which find the $MFT through them.
  std::copy_n(boot.begin(), std::min<size_t>(boot.size(), 512), part.boot_sector.begin());
  part.fs_type = FsType::Ntfs;
  part.fs_name = u"NTFS";
  part.kind = PartKind::TablePartition;
  part.volume_serial = Le32(boot, ntfs_boot::kVolumeSerial);
  // part starts as the disk's record, so its nodes, extents and label are cleared.
  part.nodes.reset();
  part.mft_extents.clear();
  part.label.clear();
  if (!ReadVolumeLabel(handle, part)) part.label = GetText(u"LocalDisk");
  part.description = DisplayName(part, u"");  // no mount point: a table entry
  if (!GetNtfsFreeSectors(handle, part)) part.free_sectors = 0;
}

void MakeFoundNtfsPart(DiskHandle& handle, PartInfo& part, std::span<const uint8_t> boot,
                       uint64_t origin) {
  part = PartInfo{};
  part.device_path = handle.device_path;
  part.start_lba = origin;
  part.sector_count = Le64(boot, ntfs_boot::kTotalSectors);
  std::copy_n(boot.begin(), std::min<size_t>(boot.size(), 512), part.boot_sector.begin());
  part.fs_type = FsType::Ntfs;
  part.fs_name = u"NTFS";
  // The result is ignored; without a name record the label stays empty rather than taking the
  // default name.
  ReadVolumeLabel(handle, part);
}

bool IsGenuineNtfsBootSector(DiskHandle& handle, std::span<const uint8_t> boot, uint64_t origin) {
  const uint64_t spc = NtfsSectorsPerCluster(boot);
  const uint64_t lba = ClusterLba(origin, Le64(boot, ntfs_boot::kMftLcn), spc);
  if (IsSparseLba(lba)) return false;
  TrackedBuffer records(uint64_t{kBootCheckRecords} * kMftRecordSize, kTrackSite);
  ReadMftRecords(handle, lba, kBootCheckRecords, records.data());
  uint32_t matches = 0;
  // Counts records whose stored number equals their index among the 64; at least 17 must match.
  for (uint32_t i = 0; i < kBootCheckRecords; ++i)
    if (Le32(records.span(), size_t{i} * kMftRecordSize + ntfs_record::kRecordNumber) == i)
      ++matches;
  return matches > 16;
}

void RegisterNtfsRegionBuilder() {
  RegisterRegionBuilder(FsType::Ntfs,
                        [](const PartInfo& disk, DiskHandle& handle, uint64_t start, uint64_t count,
                           std::span<const uint8_t> boot) -> std::optional<PartInfo> {
                          // Only a readable boot sector yields a record; the record starts as a
                          // copy of the disk's record for FillNtfsPartInfo.
                          if (!IsReadableNtfsBootSector(boot)) return std::nullopt;
                          PartInfo part = disk;
                          FillNtfsPartInfo(handle, part, boot, start, count);
                          return part;
                        });
}

bool LoadNtfsBitmap(DiskHandle& handle, const PartInfo& part, std::vector<uint8_t>& bitmap) {
  bitmap.clear();
  if (!ReadBitmapFile(handle, part, bitmap)) {
    // Cleared again, since ReadBitmapFile may have sized the vector before its read failed.
    bitmap.clear();
    return false;
  }
  return true;
}

bool WindowHasFreeCluster(const PartInfo& part, std::span<const uint8_t> bitmap, uint64_t first,
                          uint64_t last) {
  // Without a bitmap or a usable geometry, every window counts as holding a free cluster, so
  // nothing is skipped.
  if (bitmap.empty()) return true;
  const uint64_t spc = NtfsSectorsPerCluster(part);
  if (spc == 0 || part.sector_count == 0) return true;
  const uint64_t vol_first = part.start_lba;
  const uint64_t vol_last = part.start_lba + part.sector_count - 1;
  first = std::max(first, vol_first);
  last = std::min(last, vol_last);
  if (first > last) return false;
  // The first cluster rounds up to a cluster boundary; e.g. volume at 2048, spc 8, window
  // 2048..2071 gives c0 = 0 and c1 = 0 + 23 / 8 + 1 = 3, testing clusters 0 to 2.
  const uint64_t c0 = (first - vol_first + spc - 1) / spc;
  const uint64_t c1 = c0 + (last - first) / spc + 1;
  const uint64_t bits = uint64_t{bitmap.size()} * 8;
  for (uint64_t c = c0; c < c1 && c < bits; ++c)
    if ((bitmap[c / 8] & (1u << (c % 8))) == 0) return true;
  return false;
}

}  // namespace salvor
