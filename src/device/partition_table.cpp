/*
 * Turns the partition table in sector 0 of a disk into region records. PartitionTableScan opens
 * the disk, and a Walk reads either the GPT entry array or the MBR with its chain of EBRs. The
 * Walk notes each entry it meets in the optional entry list and hands each accepted entry, and
 * each large enough hole between entries, to MakeRegionRecord. That function lets the parser
 * registered for the recognised file system build the record, and otherwise falls back to a copy
 * of the disk record. The records that lie in the caller's gaps are then cut out of those gaps,
 * and the leftover gaps are appended.
 */
#include "device/partition_table.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include "base/le_bytes.h"
#include "base/units.h"
#include "device/boot_sector.h"
#include "device/partition_layout.h"

namespace salvor {

namespace {

// The entry array is read as 32 sectors held in one buffer; with 512-byte sectors that is 128
// entries of 128 bytes.
constexpr uint32_t kGptEntrySectors = 32;

struct MbrEntry {
  uint8_t flag = 0;
  uint8_t type = 0;
  uint32_t start = 0;
  uint32_t size = 0;
};
// `i` must be below 4: entry 3 ends at the signature, and a higher index would run past the
// sector.
MbrEntry EntryAt(const std::array<uint8_t, kSectorSize>& sector, size_t i) {
  const std::span<const uint8_t> e(sector.data() + mbr::kEntryTable + mbr::kEntrySize * i,
                                   mbr::kEntrySize);
  return {e[mbr_entry::kBootIndicator], e[mbr_entry::kType], Le32(e, mbr_entry::kStartLba),
          Le32(e, mbr_entry::kSectorCount)};
}
// Only these two type bytes are followed as extended partitions; every other type is walked as an
// ordinary partition.
bool IsExtendedType(uint8_t type) {
  return type == 0x05 || type == 0x0F;
}

// Every lookup or change of the builder map below holds this lock.
std::mutex& BuilderLock() {
  static std::mutex lock;
  return lock;
}
std::map<FsType, RegionBuilder>& Builders() {
  static std::map<FsType, RegionBuilder> builders;
  return builders;
}

// The state of one table walk over an open disk.
class Walk {
 public:
  // The disk record, handle and gaps are held by reference and must outlive the walk. `entries`
  // may be null, and `deep` picks the size below which a GPT entry needs a recognised file system.
  Walk(const PartInfo& disk, DiskHandle& handle, const std::vector<PartInfo>& gaps,
       std::vector<TableEntry>* entries, bool deep)
      : disk_(disk),
        handle_(handle),
        gaps_(gaps),
        entries_(entries),
        gpt_threshold_(deep ? kDeepGptThreshold : kRegionThreshold) {}

  // Makes a record and notes on `entry` whether the device list keeps it.
  void Make(uint64_t start, uint64_t count, TableEntry* entry,
            RegionSource source = RegionSource::kEntry) {
    auto record = MakeRegionRecord(disk_, handle_, start, count, source);
    // A refused record adds nothing and leaves the entry's kept flag false.
    if (!record) return;
    if (entry) {
      // `entry` comes from Last() right after Note, and nothing is pushed in between, so it still
      // points into the list.
      entry->kept = IsInsideAnyGap(gaps_, start, count);
      entry->kind = record->kind;
      entry->fs_type = record->fs_type;
    }
    made_.push_back(std::move(*record));
  }

  void Note(const TableEntry& entry) {
    if (entries_) entries_->push_back(entry);
  }
  // Null when no entry list was asked for, which makes Make skip the annotation.
  TableEntry* Last() { return entries_ ? &entries_->back() : nullptr; }

  // The logical partitions of the extended partition that starts at `first`. Every link's
  // start counts from `first`, as the published layout has it and as both Windows- and
  // Linux-made chains are written; holes are measured in absolute sectors.
  void Extended(uint64_t first) {
    // `seen` counts distinct EBR sectors, so kMaxEbrChain caps tables visited, and a link back to
    // a sector already read is dropped.
    std::set<uint64_t> seen;
    std::deque<uint64_t> pending{first};
    while (!pending.empty() && seen.size() < kMaxEbrChain) {
      const uint64_t table = pending.front();
      pending.pop_front();
      if (!seen.insert(table).second) continue;  // a chain that loops back ends here
      std::array<uint8_t, kSectorSize> sector{};
      ReadSectorsOrZero(handle_, table, 1, sector.data());
      if (!EndsWith55AA(sector)) continue;
      // A hole is measured only between entries of the same EBR, starting from the EBR sector
      // itself.
      uint64_t end = table;
      for (size_t i = 0; i < mbr::kEntryCount; ++i) {
        const MbrEntry e = EntryAt(sector, i);
        if (e.type == 0) continue;
        const bool link = IsExtendedType(e.type);
        // Example: with the extended partition at 2048, a link of start 10000 points to the EBR at
        // 12048, while a partition of start 63 in the EBR at 12048 begins at 12111.
        const uint64_t start = (link ? first : table) + e.start;
        TableEntry entry;
        entry.source = TableEntry::Table::kEbr;
        entry.entry_role = link ? TableEntry::Role::kLink : TableEntry::Role::kPartition;
        entry.table_lba = table;
        entry.index = static_cast<uint32_t>(i);
        entry.start = start;
        entry.sectors = e.size;
        entry.type = e.type;
        entry.boot = e.flag == mbr_entry::kActive;
        if (start > end && start - end > kRegionThreshold)
          Make(end, start - end, nullptr, RegionSource::kHole);
        Note(entry);
        if (link) {
          pending.push_back(start);
        } else {
          Make(start, e.size, Last());
        }
        // Links move `end` too, so the next entry's hole is measured past the linked area.
        end = start + e.size;
      }
    }
  }

  void Mbr(const std::array<uint8_t, kSectorSize>& sector) {
    // Only accepted entries move `end`. It starts at 0, so the sectors before the first partition
    // also count as a hole when there are more than the threshold.
    uint64_t end = 0;
    for (size_t i = 0; i < mbr::kEntryCount; ++i) {
      const MbrEntry e = EntryAt(sector, i);
      // Entries below the region threshold are walked too: they become records only when
      // their file system is recognised.
      const bool accepted = e.type != 0 && e.start != 0 && e.size != 0 &&
                            (e.type < 0x1D || e.type == 0xEE) &&
                            (e.flag == 0 || e.flag == mbr_entry::kActive);
      // Fully blank slots are not noted; every other entry reaches the list, accepted or not.
      if (e.type == 0 && e.start == 0 && e.size == 0) continue;
      TableEntry entry;
      entry.source = TableEntry::Table::kMbr;
      entry.entry_role =
          IsExtendedType(e.type) ? TableEntry::Role::kExtended : TableEntry::Role::kPartition;
      entry.index = static_cast<uint32_t>(i);
      entry.start = e.start;
      entry.sectors = e.size;
      entry.type = e.type;
      entry.boot = e.flag == mbr_entry::kActive;
      Note(entry);
      if (!accepted) continue;
      if (e.start > end && e.start - end > kRegionThreshold)
        Make(end, e.start - end, nullptr, RegionSource::kHole);
      if (IsExtendedType(e.type)) {
        // The extended partition itself becomes no record; its logical partitions join the same
        // made list.
        Extended(e.start);
      } else {
        Make(e.start, e.size, Last());
      }
      // Widened first, since two 32-bit values can sum past 32 bits.
      end = static_cast<uint64_t>(e.start) + e.size;
    }
  }

  void Gpt() {
    if (handle_.last_lba < 3) return;
    // On a small disk only sectors 2 to last_lba are read; with last_lba 10, n is 9. The buffer
    // starts zeroed, so the unread tail gives all-zero entries, which the `used` test skips.
    const uint32_t n = handle_.last_lba <= kGptEntrySectors
                           ? static_cast<uint32_t>(handle_.last_lba - 1)
                           : kGptEntrySectors;
    std::vector<uint8_t> table(static_cast<size_t>(kGptEntrySectors) * kSectorSize);
    ReadSectors(handle_, gpt::kEntryArrayLba, n, table.data());
    const uint64_t threshold = gpt_threshold_;
    for (size_t i = 0; i < table.size() / gpt::kEntrySize; ++i) {
      const uint8_t* e = table.data() + i * gpt::kEntrySize;
      const std::span<const uint8_t> fields(e, gpt::kEntrySize);
      const uint64_t first = Le64(fields, gpt_entry::kFirstLba);
      const uint64_t last = Le64(fields, gpt_entry::kLastLba);
      TableEntry entry;
      entry.source = TableEntry::Table::kGpt;
      // With 512-byte sectors four entries share a sector: entry 5 lies in sector 2 + 640 / 512 =
      // 3.
      entry.table_lba = gpt::kEntryArrayLba + i * gpt::kEntrySize / kSectorSize;
      entry.index = static_cast<uint32_t>(i);
      std::copy(e + gpt_entry::kTypeGuid, e + gpt_entry::kTypeGuid + gpt_entry::kGuidSize,
                entry.type_guid.begin());
      const bool used =
          std::any_of(e + gpt_entry::kTypeGuid, e + gpt_entry::kTypeGuid + gpt_entry::kGuidSize,
                      [](uint8_t b) { return b != 0; });
      // An entry with a zero type GUID but a nonzero first LBA is still noted and may still become
      // a record.
      if (!used && first == 0) continue;
      entry.start = first;
      // A last LBA below the first gives 0 sectors instead of a wrapped count.
      entry.sectors = last >= first ? last - first + 1 : 0;
      for (size_t c = 0; c < gpt_entry::kNameUnits; ++c) {
        const char16_t ch = static_cast<char16_t>(Le16(fields, gpt_entry::kName + 2 * c));
        if (ch == 0) break;
        entry.name.push_back(ch);
      }
      Note(entry);
      // A record needs at least two sectors that end inside the disk and fit wholly in one gap.
      if (first == 0 || last <= first || last > handle_.last_lba) continue;
      const uint64_t size = last - first + 1;
      if (!IsInsideAnyGap(gaps_, first, size)) continue;
      // An entry below the threshold is kept only when its file system is recognised.
      if (size < threshold && FindRegionBootSector(handle_, first, size).fs_type == FsType::None)
        continue;
      Make(first, size, Last());
    }
  }

  std::vector<PartInfo>& made() { return made_; }

 private:
  const PartInfo& disk_;
  DiskHandle& handle_;
  const std::vector<PartInfo>& gaps_;
  std::vector<TableEntry>* entries_;
  const uint64_t gpt_threshold_;
  std::vector<PartInfo> made_;
};

}  // namespace

// Replaces any builder already held for that file system.
void RegisterRegionBuilder(FsType fs_type, RegionBuilder builder) {
  std::lock_guard<std::mutex> guard(BuilderLock());
  if (builder) {
    Builders()[fs_type] = std::move(builder);
  } else {
    Builders().erase(fs_type);
  }
}

std::optional<PartInfo> MakeRegionRecord(const PartInfo& disk, DiskHandle& handle, uint64_t start,
                                         uint64_t count, RegionSource source) {
  const bool entry = source == RegionSource::kEntry;
  // Holes below the threshold are refused before any read. Table entries go on, since a small
  // entry may still hold a recognised file system.
  if (count < kRegionThreshold && !entry) return std::nullopt;
  std::array<uint8_t, kSectorSize> sector{};
  FsType fs = FsType::None;
  if (entry) {
    // When no boot sector is recognised, the 55 AA test below uses the entry's own first sector.
    const RegionBootSector boot = FindRegionBootSector(handle, start, count);
    fs = boot.fs_type;
    if (fs != FsType::None) {
      sector = boot.sector;
    } else {
      ReadSectorsOrZero(handle, start, 1, sector.data());
    }
    if (count < kRegionThreshold && fs == FsType::None) return std::nullopt;
  } else {
    ReadSectorsOrZero(handle, start, 1, sector.data());  // a failed read leaves zeros
    // A hole gets no backup search; only its first sector's boot code names the file system.
    fs = FsTypeOfBootCode(BootSectorCode(sector));
  }
  if (fs != FsType::None) {
    RegionBuilder builder;
    {
      std::lock_guard<std::mutex> guard(BuilderLock());
      auto it = Builders().find(fs);
      // The builder is copied out and called after the lock is released, so the disk reads of a
      // parse hold up no other registration or lookup.
      if (it != Builders().end()) builder = it->second;
    }
    if (builder) {
      if (auto built = builder(disk, handle, start, count, sector)) return built;
    }
  }
  // The plain record copies every field of the disk record, so fields not reset here keep the
  // disk's values.
  PartInfo record = disk;
  record.start_lba = start;
  record.sector_count = count;
  record.free_sectors = 0;
  record.kind = EndsWith55AA(sector) ? PartKind::TablePartition : PartKind::Region;
  if (fs != FsType::None) {
    record.fs_type = fs;
    record.fs_name = FsNameOf(fs);
    record.boot_sector = sector;
    SetVolumeSerial(record);
  } else {
    record.fs_type = FsType::None;
    record.fs_name.clear();
  }
  return record;
}

// Example: a gap at 100 of 50 sectors holds start 120 with count 30 (20 ≤ 50, 30 ≤ 50 − 20) but
// not count 31. A zero count at 150 still fits.
bool IsInsideAnyGap(const std::vector<PartInfo>& gaps, uint64_t start, uint64_t count) {
  for (const auto& g : gaps) {
    // Written so that no sum can wrap.
    if (g.start_lba <= start && start - g.start_lba <= g.sector_count &&
        count <= g.sector_count - (start - g.start_lba))
      return true;
  }
  return false;
}

void SubtractFromGaps(const std::vector<PartInfo>& found, std::vector<PartInfo>& gaps,
                      const PartInfo& disk) {
  struct Range {
    uint64_t a, b;
  };
  std::vector<Range> ranges;
  // Gaps become half-open ranges [a, b) whose order survives the cuts.
  for (const auto& g : gaps) ranges.push_back({g.start_lba, g.start_lba + g.sector_count});
  for (const auto& r : found) {
    const uint64_t s = r.start_lba;
    const uint64_t e = r.start_lba + r.sector_count;
    for (size_t i = 0; i < ranges.size(); ++i) {
      const Range range = ranges[i];
      // Only a range holding the whole record is cut; a record straddling ranges or outside all of
      // them changes nothing.
      if (!(range.a <= s && e <= range.b)) continue;
      std::vector<Range> pieces;
      // Example: cutting [400000, 500000) from [0, 1000000) leaves pieces of 400000 and 500000
      // sectors, each kept only when over kRegionThreshold.
      if (s - range.a > kRegionThreshold) pieces.push_back({range.a, s});
      if (range.b - e > kRegionThreshold) pieces.push_back({e, range.b});
      ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
      // The pieces take the cut range's place, so a later record can be cut from either one.
      ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin(), pieces.end());
      break;
    }
  }
  gaps.clear();
  for (const auto& range : ranges) {
    // Gap records are rebuilt from the disk record, so only the old gaps' ranges carry over.
    PartInfo gap = disk;
    gap.start_lba = range.a;
    gap.sector_count = range.b - range.a;
    gap.kind = PartKind::Region;
    gap.device_path = disk.device_path;
    gaps.push_back(std::move(gap));
  }
}

std::vector<PartInfo> PartitionTableScan(const PartInfo& disk, std::vector<PartInfo>& gaps,
                                         std::vector<TableEntry>* entries, bool deep) {
  DiskHandle handle;
  // When the disk cannot be opened or is not the device its identity names, no records come back
  // and the gaps stay unchanged.
  if (!OpenFromPartInfo(handle, disk)) return {};
  std::array<uint8_t, kSectorSize> sector{};
  if (!ReadSectors(handle, 0, 1, sector.data()) || !EndsWith55AA(sector)) return {};
  const MbrEntry first = EntryAt(sector, 0);
  // Disks whose first entry is empty, and dynamic disks, are not walked.
  if (first.type == 0 || first.type == 0x42 || first.start == 0) return {};

  Walk walk(disk, handle, gaps, entries, deep);
  std::vector<PartInfo> result;
  // A protective EE entry in the first slot marks a GPT disk, and the MBR entries are then not
  // walked.
  if (first.type == 0xEE) {
    walk.Gpt();
    // The GPT walk already kept only records inside gaps, so all are subtracted, and this result
    // is not sorted.
    result = walk.made();
    SubtractFromGaps(walk.made(), gaps, disk);
    result.insert(result.end(), gaps.begin(), gaps.end());
  } else {
    walk.Mbr(sector);
    // The MBR walk makes records, holes included, without the gap test, so they are filtered here.
    std::vector<PartInfo> kept;
    for (auto& record : walk.made()) {
      if (IsInsideAnyGap(gaps, record.start_lba, record.sector_count)) kept.push_back(record);
    }
    result = kept;
    SubtractFromGaps(kept, gaps, disk);
    result.insert(result.end(), gaps.begin(), gaps.end());
    // Stable, so a record and a leftover gap sharing a start keep the record first.
    std::stable_sort(result.begin(), result.end(), [](const PartInfo& a, const PartInfo& b) {
      return a.start_lba < b.start_lba;
    });
  }
  Close(handle);
  return result;
}

}  // namespace salvor
