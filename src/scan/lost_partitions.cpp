/*
 * Turns the scan's structure hits into partition records. Partition-table entries and boot
 * sectors, including FAT and exFAT backup copies and the NTFS copy at the volume's end, become
 * PartInfo records. Each record is checked against the scan settings and the device range and then
 * parsed. The structures those parses used are unmarked so the loose rebuilders of NTFS, FAT and
 * exFAT do not reuse them. LiveBootSector does the boot-sector path for one sector during the scan
 * and posts results at once. SamplingRequests pushes the blocks that would confirm a found
 * structure to the front of the request queue. session.starts is shared between the live and final
 * paths, so a start is taken only once.
 */
#include "scan/lost_partitions.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/le_bytes.h"
#include "base/texts.h"
#include "device/boot_sector.h"
#include "device/boot_sector_layout.h"
#include "device/partition_layout.h"
#include "device/status_mailbox.h"
#include "fs/exfat/exfat_boot.h"
#include "fs/exfat/exfat_chain.h"
#include "fs/exfat/exfat_rebuild.h"
#include "fs/fat/fat_boot.h"
#include "fs/fat/fat_rebuild.h"
#include "fs/fat/fat_table.h"
#include "fs/fat/fat_volume.h"
#include "fs/ntfs/known_runs.h"
#include "fs/ntfs/loose_record.h"
#include "fs/ntfs/ntfs_volume.h"
#include "fs/ntfs/rebuild.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/exfat_scan_hits.h"
#include "scan/real_partitions.h"
#include "scan/scan_settings.h"
#include "scan/structure_hits.h"

namespace salvor {

namespace {

using Sector = std::array<uint8_t, 512>;

constexpr uint64_t kFatBackupOffset = 6;     // FAT32 keeps a copy of its boot sector here
constexpr uint64_t kExfatBackupOffset = 12;  // the backup boot region of exFAT
// Table entries whose boot sector no boot-code test recognises are kept only from this size up.
constexpr uint64_t kMinTableEntrySectors = 102400;
// InsideDevice treats a device starting at or below this LBA as starting at 0 when low starts
// count.
constexpr uint64_t kLowDeviceStart = 0x400000;
// Boot hits at or below this LBA ask for no block before their own.
constexpr uint64_t kSamplingBootFloor = 0x4000;

bool HasStart(const std::vector<PartInfo>& list, uint64_t start) {
  return std::any_of(list.begin(), list.end(),
                     [start](const PartInfo& p) { return p.start_lba == start; });
}

bool StartsWith(std::span<const uint8_t> sector, size_t off, const char* text) {
  const size_t n = std::strlen(text);
  return off + n <= sector.size() && std::memcmp(sector.data() + off, text, n) == 0;
}

// The NTFS test of the classifier, or the large-cluster encodings the parser also reads.
bool LooksNtfs(std::span<const uint8_t> sector) {
  return IsNtfsBootSector(sector) || IsReadableNtfsBootSector(sector);
}

std::optional<PartInfo> NtfsFrom(DiskHandle& handle, std::span<const uint8_t> sector,
                                 uint64_t lba) {
  PartInfo part;
  // First the sector is taken as the volume's first sector; example of the fallback: total 1000 at
  // lba 5000 puts the start at 4000.
  if (IsGenuineNtfsBootSector(handle, sector, lba)) {
    MakeFoundNtfsPart(handle, part, sector, lba);
    return part;
  }
  // The copy NTFS keeps in the last sector of the volume: total sectors behind the start.
  const uint64_t total = Le64(sector, ntfs_boot::kTotalSectors);
  // A zero total, or one reaching before LBA 0, gives no start.
  if (total == 0 || lba < total) return std::nullopt;
  if (!IsGenuineNtfsBootSector(handle, sector, lba - total)) return std::nullopt;
  MakeFoundNtfsPart(handle, part, sector, lba - total);
  return part;
}

std::optional<PartInfo> FatFrom(DiskHandle& handle, std::span<const uint8_t> sector, uint64_t lba) {
  PartInfo part;
  // Tries lba itself, then lba - 6; a hit at 2054 is also checked as the backup of a volume at
  // 2048.
  for (const uint64_t back : {uint64_t{0}, kFatBackupOffset}) {
    if (lba < back || !IsGenuineFatBootSector(handle, sector, lba - back)) continue;
    MakeFoundFatPart(handle, part, sector, lba - back);
    return part;
  }
  return std::nullopt;
}

std::optional<PartInfo> ExfatFrom(DiskHandle& handle, std::span<const uint8_t> sector,
                                  uint64_t lba) {
  PartInfo part;
  // Same pattern as FatFrom, with the exFAT backup region 12 sectors back.
  for (const uint64_t back : {uint64_t{0}, kExfatBackupOffset}) {
    if (lba < back || !IsGenuineExfatBootSector(handle, sector, lba - back)) continue;
    MakeFoundExfatPart(handle, part, sector, lba - back);
    return part;
  }
  return std::nullopt;
}

// fs_type of a table entry from its type byte and the boot sector at its start.
FsType FsTypeOfEntry(uint8_t type, std::span<const uint8_t> boot) {
  // Type 0x07 is shared by NTFS and exFAT; the file-system name in the boot sector separates them.
  if (type == 0x07 && StartsWith(boot, exfat_boot::kFileSystemName, "EXFAT")) return FsType::Exfat;
  // The "NTFS" OEM name overrides any type byte, so a 0x0C entry whose boot sector reads NTFS
  // counts as NTFS.
  if (type == 0x07 || type == 0x17 || StartsWith(boot, boot_sector::kOemName, "NTFS"))
    return FsType::Ntfs;
  switch (type) {
    case 0x04:
    case 0x06:
    case 0x0E:
    case 0x14:
    case 0x16:
    case 0x1E:
      return FsType::Fat16;
    case 0x0B:
    case 0x0C:
    case 0x1B:
    case 0x1C:
      return FsType::Fat32;
    default:
      return FsType::None;
  }
}

bool SameFamily(FsType a, FsType b) {
  // FAT16 and FAT32 count as one family, so a mismatch between them keeps the type-byte answer.
  auto fat = [](FsType t) { return t == FsType::Fat16 || t == FsType::Fat32; };
  return a == b || (fat(a) && fat(b));
}

// The entry filter the table walk of the device list also uses; extended-partition links
// describe no file system of their own. Entries below the region threshold pass here and
// are kept only when their boot sector is recognised.
bool UsableEntry(std::span<const uint8_t> e) {
  const uint8_t flag = e[mbr_entry::kBootIndicator];
  const uint8_t type = e[mbr_entry::kType];
  const uint32_t start = Le32(e, mbr_entry::kStartLba);
  const uint32_t size = Le32(e, mbr_entry::kSectorCount);
  // Empty entries and entries starting at sector 0 are dropped.
  if (type == 0 || start == 0 || size == 0) return false;
  // Only type bytes below 0x1D and the protective 0xEE pass.
  if (!(type < 0x1D || type == 0xEE)) return false;
  // The boot flag must be 0 or the active value; any other byte marks the entry as garbage.
  if (flag != 0 && flag != mbr_entry::kActive) return false;
  return type != 0x05 && type != 0x0F;
}

// The record of one table entry, or nothing when its boot sector passes no test.
std::optional<PartInfo> PartitionFromEntry(DiskHandle& handle, std::span<const uint8_t> e,
                                           uint64_t start) {
  PartInfo part;
  part.active = e[mbr_entry::kBootIndicator] == mbr_entry::kActive ? 1 : 0;
  part.entry_role = 3;
  part.start_lba = start;
  part.sector_count = Le32(e, mbr_entry::kSectorCount);
  part.device_path = handle.device_path;
  // Reads the sector at the entry's start first; the region search below may replace it.
  ReadBootSector(part, handle);
  // A first sector that fails the tests gives way to a backup copy that passes them.
  const RegionBootSector found = FindRegionBootSector(handle, start, part.sector_count);
  if (found.fs_type != FsType::None) part.boot_sector = found.sector;
  // The fillers rewrite BootSector from the span they are given: hand them a copy.
  const Sector copy = part.boot_sector;
  const std::span<const uint8_t> boot(copy);
  FsType fs = FsTypeOfEntry(e[mbr_entry::kType], boot);
  // The boot sector is what the parser reads: when the type byte names another file
  // system than the boot sector holds, the boot sector decides.
  const FsType own = FsTypeOfBootCode(BootSectorCode(boot));
  // No boot-code match: only an NTFS entry whose sector passes an NTFS test goes on.
  if (own == FsType::None && !(fs == FsType::Ntfs && LooksNtfs(boot))) return std::nullopt;
  // Such an unrecognised-code entry must also be large enough.
  if (own == FsType::None && part.sector_count < kMinTableEntrySectors) return std::nullopt;
  if (own != FsType::None && !SameFamily(fs, own)) fs = own;
  const uint64_t entry_size = part.sector_count;
  switch (fs) {
    case FsType::Exfat:
      FillExfatPartInfo(handle, part, boot, start, entry_size);
      break;
    case FsType::Fat16:
    case FsType::Fat32:
      FillFatPartInfo(handle, part, boot, start, entry_size);
      break;
    case FsType::Ntfs:
      FillNtfsPartInfo(handle, part, boot, start, entry_size);
      break;
    default:
      return std::nullopt;
  }
  // Set again after filling, so the record always ends with the entry's boot flag and role 3.
  part.active = e[mbr_entry::kBootIndicator] == mbr_entry::kActive ? 1 : 0;
  part.entry_role = 3;
  SetVolumeSerial(part);
  // Records without a label get the localised local-disk text.
  if (part.label.empty()) part.label = GetText(u"LocalDisk");
  return part;
}

// The record reads the current device as the scan does.
void TakeDevice(PartInfo& part, const PartInfo& device) {
  part.device_path = device.device_path;
  part.device_sectors = device.device_sectors;
  part.disk_number = device.disk_number;
  part.is_usb = device.is_usb;
  part.identity = device.identity;
}

bool OptionAllows(const PartInfo& part, const ScanSettings& s) {
  switch (part.fs_type) {
    case FsType::Ntfs:
      return OptionOn(s.analyze_ntfs);
    case FsType::Fat16:
    case FsType::Fat32:
      return OptionOn(s.analyze_fat);
    case FsType::Exfat:
      return OptionOn(s.analyze_exfat);
    default:
      // File systems without an option of their own always pass.
      return true;
  }
}

bool InsideDevice(uint64_t start, const PartInfo& device, bool lowStartCounts) {
  uint64_t lower = device.start_lba;
  // lowStartCounts lets partitions in front of a device's low start, such as those before the
  // first partition, still count as inside.
  if (lowStartCounts && lower <= kLowDeviceStart) lower = 0;
  // The end saturates at UINT64_MAX; example: start 2048, 1000 sectors gives end 3048, exclusive.
  const uint64_t end = device.sector_count > UINT64_MAX - device.start_lba
                           ? UINT64_MAX
                           : device.start_lba + device.sector_count;
  return start >= lower && start < end;
}

// Parses a found partition; nothing when its file system refuses it. Without a parser
// (or with parsing switched off) the record keeps an empty tree, as the known volumes do.
bool ParseFound(DiskHandle& handle, PartInfo& part, std::shared_ptr<FsParseContext> context) {
  // The parse fills part.nodes; only a refusal drops the record.
  const ParseOutcome outcome = ParsePartFileSystem(handle, part, std::move(context));
  if (outcome == ParseOutcome::kRefused) return false;
  if (outcome == ParseOutcome::kNoParser) {
    // Any partial tree is discarded and replaced by the empty root-and-lost tree.
    part.nodes.reset();
    CreateRootAndLost(part);
  }
  return true;
}

// The known $MFT extents, taken once for the record-position test of every loose hit.
class MftExtents {
 public:
  explicit MftExtents(const KnownNtfsRuns& known) {
    // Sparse and zero-length runs hold no records and are left out.
    for (const Run& r : known.MftRuns())
      if (!IsSparseRun(r) && r.sectors != 0) runs_.push_back(r);
  }
  // `lba` is a record position: inside an extent, an even number of sectors from its start.
  bool IsRecordPosition(uint64_t lba) const {
    for (const Run& r : runs_) {
      if (lba < r.start_lba) continue;
      const uint64_t off = lba - r.start_lba;
      // Example with 2-sector records: an extent at 1000 of 100 sectors holds record positions
      // 1000, 1002, ... 1098.
      if (off < r.sectors && off % kMftRecordSectors == 0) return true;
    }
    return false;
  }

 private:
  std::vector<Run> runs_;
};

// Structures the parses above have used are not offered to the loose rebuilding again.
void DiscardUsedStructures(HitList& hits, const FsParseContext& context) {
  const MftExtents extents(context.ntfs_runs);
  for (HitEntry& hit : hits) {
    const uint8_t c = hit.type_code;
    // Only the four structure kinds the loose rebuilders read are tested.
    if (c != kStructFileRecord && c != kStructIndx && c != kStructFatDir && c != kStructExfatDir)
      continue;
    if (context.ntfs_runs.IsIndxCluster(hit.lba) || extents.IsRecordPosition(hit.lba) ||
        context.exfat_visited.Contains(hit.lba))
      hit.type_code = kNoTypeCode;
  }
}

std::optional<uint64_t> AddChecked(uint64_t a, uint64_t b) {
  // Answers nothing instead of wrapping past UINT64_MAX.
  if (b > UINT64_MAX - a) return std::nullopt;
  return a + b;
}

// Requests go to the front of the queue, block-aligned, and only inside the scan range.
class Requester {
 public:
  Requester(RequestQueue& queue, const PartInfo& device)
      : queue_(queue), range_(SweepRangeOf(device)) {}
  void Block(std::optional<uint64_t> lba) {
    if (!lba) return;
    const uint64_t block = AlignDownToBlock(*lba);
    // Range ends are inclusive here.
    if (block < range_.first || block > range_.end) return;
    queue_.PushFront(block);
  }
  void BlockBefore(std::optional<uint64_t> lba) {
    if (!lba) return;
    const uint64_t block = AlignDownToBlock(*lba);
    // Block 0 has no block before it.
    if (block >= kBlockSectors) Block(block - kBlockSectors);
  }

 private:
  RequestQueue& queue_;
  SweepRange range_;
};

std::shared_ptr<const LooseFileRecord> RecordOf(const HitEntry& hit) {
  const auto* note = dynamic_cast<const FileRecordNote*>(hit.annotation.get());
  return note ? note->record : nullptr;
}

// Runs of FILE records two sectors apart, and where each says its $MFT begins.
void FileRecordRequests(const HitList& hits, Requester& request) {
  struct RecordRun {
    std::vector<const HitEntry*> hits;
    uint64_t first_lba = 0;
  };
  std::vector<RecordRun> runs;
  size_t records = 0;
  for (const HitEntry& hit : hits) {
    if (hit.type_code != kStructFileRecord) continue;
    ++records;
    if (!runs.empty()) {
      RecordRun& run = runs.back();
      // A hit joins the last run only if it sits exactly one record past that run's last one; e.g.
      // a run of 3 starting at 1000 expects 1000 + 3 * kMftRecordSectors.
      const auto next = AddChecked(run.first_lba, uint64_t{kMftRecordSectors} * run.hits.size());
      if (next && *next == hit.lba) {
        run.hits.push_back(&hit);
        continue;
      }
    }
    // Any break starts a new run at this hit.
    runs.push_back({{&hit}, hit.lba});
  }
  // With three or fewer FILE records in the block no request is made.
  if (records <= 3) return;
  for (const RecordRun& run : runs) {
    if (run.hits.size() <= 3) continue;
    const auto first = RecordOf(*run.hits.front());
    if (first && first->name == u"$MFT") {
      MftRecordGroup group;
      group.first_lba = run.first_lba;
      group.first_is_mft = true;
      for (const HitEntry* h : run.hits) {
        const auto r = RecordOf(*h);
        // A hit without a record annotation keeps its slot with an empty record so positions stay
        // aligned.
        group.records.push_back(r ? *r : LooseFileRecord{});
      }
      // A run that opens with $MFT itself lets OriginFromMftRecords locate the volume origin from
      // the group.
      if (const auto origin = OriginFromMftRecords(group)) request.Block(origin->origin);
    } else if (first) {
      // Otherwise $MFT starts record-number records before the first hit; e.g. record 40 at 10080
      // with 2-sector records points at 10000.
      const uint64_t back = uint64_t{kMftRecordSectors} * first->number;
      // The start is requested only when it lies strictly after LBA 0.
      if (run.first_lba > back) request.Block(run.first_lba - back);
    }
  }
}

void BootSectorRequests(const HitList& hits, Requester& request) {
  for (const HitEntry& hit : hits) {
    const uint8_t code = hit.type_code;
    if (code != kStructNtfsBoot && code != kStructFat16Boot && code != kStructFat32Boot) continue;
    const auto* copy = SectorCopyOf(hit);
    if (!copy) continue;
    const std::span<const uint8_t> sector(*copy);
    // The block before may hold the partition table or the sectors in front of the volume.
    if (hit.lba > kSamplingBootFloor) request.BlockBefore(hit.lba);
    if (code == kStructNtfsBoot) {
      const uint64_t total = Le64(sector, ntfs_boot::kTotalSectors);
      const auto end = AddChecked(hit.lba, total);
      request.Block(end);
      // Both the block holding the volume's end and the one after it are requested, since the end
      // copy may fall across the boundary; e.g. end 70000 gives 65536 and 81920.
      if (end) request.Block(AddChecked(AlignDownToBlock(*end), kBlockSectors));
      // The sector may itself be the NTFS copy at a volume's end, so the block at the start that
      // would imply, and the one before it, are asked for too.
      if (total != 0 && hit.lba >= total) {
        request.Block(hit.lba - total);
        request.BlockBefore(hit.lba - total);
      }
    } else {
      // A small FAT16 volume gives its length in the 16-bit field and 0 in the other.
      const auto end = AddChecked(hit.lba, FatTotalSectors(sector));
      request.Block(end);
      if (end) request.Block(AddChecked(AlignDownToBlock(*end), kBlockSectors));
    }
  }
}

}  // namespace

std::optional<PartInfo> PartitionsFromBootSector(DiskHandle& handle,
                                                 std::span<const uint8_t> sector, uint64_t lba) {
  // Shorter spans cannot hold the fields the tests read.
  if (sector.size() < 512) return std::nullopt;
  std::optional<PartInfo> part;
  // NTFS is tested first, then FAT16/FAT32, then exFAT; a sector matching none gives nothing.
  if (LooksNtfs(sector))
    part = NtfsFrom(handle, sector, lba);
  else if (IsFat16BootSector(sector) || IsFat32BootSector(sector))
    part = FatFrom(handle, sector, lba);
  else if (IsExfatBootSector(sector))
    part = ExfatFrom(handle, sector, lba);
  // A volume of no sectors holds nothing to list.
  if (part && part->sector_count == 0) return std::nullopt;
  return part;
}

void PartitionsFromTables(DiskHandle& handle, const HitList& hits, std::vector<PartInfo>& list) {
  for (const HitEntry& hit : hits) {
    if (hit.type_code != kStructEbr) continue;
    const auto* copy = SectorCopyOf(hit);
    if (!copy) continue;
    // Each table sector holds four entries.
    for (size_t i = 0; i < 4; ++i) {
      const std::span<const uint8_t> entry(copy->data() + mbr::kEntryTable + mbr::kEntrySize * i,
                                           mbr::kEntrySize);
      if (!UsableEntry(entry)) continue;
      // Entry starts are relative to the table sector's own LBA; a sum that overflows is skipped.
      const auto start = AddChecked(hit.lba, Le32(entry, mbr_entry::kStartLba));
      // The first record found for a start wins; later entries naming it are ignored.
      if (!start || IsSparseLba(*start) || HasStart(list, *start)) continue;
      if (auto part = PartitionFromEntry(handle, entry, *start)) list.push_back(std::move(*part));
    }
  }
}

void PartitionsFromBootSectors(DiskHandle& handle, const HitList& hits,
                               std::vector<PartInfo>& list) {
  for (const HitEntry& hit : hits) {
    // Run after the tables, so table entries take precedence over a boot sector at the same start.
    if (!IsBootSectorCode(hit.type_code) || HasStart(list, hit.lba)) continue;
    const auto* copy = SectorCopyOf(hit);
    if (!copy) continue;
    auto part = PartitionsFromBootSector(handle, *copy, hit.lba);
    // The start is checked again because a backup copy resolves to a start other than the hit's
    // LBA.
    if (part && !HasStart(list, part->start_lba)) list.push_back(std::move(*part));
  }
}

void AppendPicked(PartInfo part, uint32_t mode, std::vector<PartInfo>& list) {
  // The recycle-bin mode separates its own folder later; a tree without files has
  // nothing to split.
  if (mode == kModeRecycleBin || !part.nodes) {
    list.push_back(std::move(part));
    return;
  }
  PartInfo deleted;
  // In deleted mode only the deleted copy is listed, and only when the split produced one.
  const bool copied = SplitLiveDeleted(part, deleted);
  if (mode != kModeDeleted) list.push_back(std::move(part));
  if (copied) list.push_back(std::move(deleted));
}

void FoundPartitions(ScanSession& session, DiskHandle& handle, HitList& hits,
                     std::vector<PartInfo>& list) {
  const PartInfo& device = session.device;
  if (IsPathTarget(device)) return;
  const ScanSettings& settings = session.settings;
  session.status->PostText(GetText(u"OrganizePartKeyInfo"), GetText(u"PrepairRecoverFile"));

  HitList structures;
  for (const HitEntry& hit : hits) {
    const uint8_t c = hit.type_code;
    // Only table and boot-sector structures in the MBR-to-GPT-header code range go to the
    // partition search; FILE records and FAT directories are left to the loose rebuilding.
    if (c >= kStructMbr && c <= kStructGptHeader && c != kStructFileRecord && c != kStructFatDir)
      structures.push_back(hit);
  }
  const std::shared_ptr<FsParseContext> context = session.fs_context;
  std::vector<PartInfo> found;
  PartitionsFromTables(handle, structures, found);
  PartitionsFromBootSectors(handle, structures, found);

  std::vector<PartInfo> kept;
  for (PartInfo& part : found) {
    // A true answer from starts.Add skips the partition; LiveBootSector makes the same call, so a
    // start listed during the scan is not listed again here.
    if (session.starts.Add(part.start_lba)) continue;
    TakeDevice(part, device);
    // The final pass counts starts in front of a low device start as inside, unlike the live pass.
    if (!OptionAllows(part, settings) || !InsideDevice(part.start_lba, device, true)) continue;
    if (!ParseFound(handle, part, context)) continue;
    kept.push_back(std::move(part));
  }
  // Runs after every parse, when the shared context records all extents and clusters those parses
  // used.
  DiscardUsedStructures(hits, *context);
  for (PartInfo& part : kept) {
    // File starts are registered only for partitions that survived parsing.
    session.starts.RegisterFileStarts(part);
    AppendPicked(std::move(part), device.scan_mode, list);
  }
}

void VolumesFromLooseStructures(ScanSession& session, DiskHandle& handle, const HitList& hits,
                                std::vector<PartInfo>& list) {
  if (IsPathTarget(session.device)) return;
  FsParseOptions options;
  options.stop = [stop = session.StopToken()] { return stop.stop_requested(); };
  options.context = session.fs_context;
  // All three rebuilders share one stop check and the session's parse context, in the order NTFS,
  // FAT, exFAT.
  FindFileByFragFileSys(handle, NtfsHitsOf(hits), list, options);
  RebuildFatVolumes(handle, FatHitsOf(hits), list, options);
  const ExfatScanHits exfat = ExfatHitsOf(hits);
  GetExfatPartInfo(handle, exfat.runs, exfat.files, list, options);
}

void LiveBootSector(ScanSession& session, uint8_t code, std::span<const uint8_t> sector,
                    uint64_t lba) {
  // FAT16 boot sectors wait for the final pass; only NTFS, FAT32 and exFAT are handled live.
  if (code != kStructNtfsBoot && code != kStructFat32Boot && code != kStructExfatBoot) return;
  const PartInfo& device = session.device;
  const ScanSettings& settings = session.settings;
  if (!OptionOn(settings.show_while_scanning) || IsPathTarget(device) || !session.results) return;
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, device)) return;
  auto part = PartitionsFromBootSector(handle, sector, lba);
  // The live pass uses the strict device range, without the low-start allowance.
  if (!part || !InsideDevice(part->start_lba, device, false) || !OptionAllows(*part, settings) ||
      session.starts.Add(part->start_lba)) {
    Close(handle);
    return;
  }
  TakeDevice(*part, device);
  const bool parsed =
      ParsePartFileSystem(handle, *part, session.fs_context) == ParseOutcome::kParsed;
  // The handle is closed before the records are posted, so the result set never works while the
  // device is open.
  Close(handle);
  if (!parsed) return;
  session.starts.RegisterFileStarts(*part);
  std::vector<PartInfo> records;
  AppendPicked(std::move(*part), device.scan_mode, records);
  for (PartInfo& record : records) session.results->AddPartition(std::move(record), true);
}

void SamplingRequests(const HitList& blockHits, RequestQueue& queue, const PartInfo& device) {
  Requester request(queue, device);
  // FILE-record requests are pushed before boot-sector requests for the same block.
  FileRecordRequests(blockHits, request);
  BootSectorRequests(blockHits, request);
}

}  // namespace salvor
