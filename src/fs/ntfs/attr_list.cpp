// Attribute-list walks, the resolution after the MFT walk and the one made on demand.
#include "fs/ntfs/attr_list.h"

#include <algorithm>
#include <vector>

#include "base/tracked_memory.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/run_list.h"
#include "results/node_table.h"

namespace salvor {

namespace {

constexpr size_t kEntryMin = 0x1A;
constexpr uint64_t kMinListBytes = 33;
constexpr uint64_t kMaxListBytes = 67'108'863;
constexpr uint16_t kTrackSite = 310;

void DropNode(NodeTable& table, uint32_t number) {
  if (FileNode* slot = table.RawNode(number)) *slot = FileNode{};
}

// The unnamed $DATA piece of a record read from the disk.
std::optional<DataSegment> SegmentOfRecord(std::span<const uint8_t> r, uint64_t startVcn) {
  for (auto off = FindAttr(r, kAttrData); off;) {
    const size_t o = *off;
    const uint32_t len = Le32(r, o + 4);
    if (r[o + 8] != 0 && r[o + 9] == 0 && Le64(r, o + 0x10) == startVcn) {
      auto pairs = MappingPairs(r, o);
      if (!pairs) return std::nullopt;
      DataSegment seg;
      seg.Pairs.assign(pairs->begin(), pairs->end());
      if (startVcn == 0) seg.Size = Le64(r, o + 0x30);
      return seg;
    }
    off = FindAttr(r, kAttrData, o + len);
  }
  return std::nullopt;
}

}  // namespace

std::vector<AttrListEntry> ParseAttrList(std::span<const uint8_t> list) {
  std::vector<AttrListEntry> entries;
  size_t p = 0;
  while (p + kEntryMin <= list.size()) {
    const uint16_t len = Le16(list, p + 4);
    if (len < kEntryMin || len > list.size() - p) break;
    AttrListEntry e;
    e.Type = Le32(list, p);
    e.NameLength = list[p + 6];
    e.StartVcn = Le64(list, p + 8);
    e.Record = Le64(list, p + 0x10) & 0xFFFFFFFFFFFFull;
    entries.push_back(e);
    p += len;
  }
  return entries;
}

bool JoinDataSegments(std::span<const uint8_t> list, const PartInfo& part,
                      const SegmentSource& source, RunList& runs, uint64_t& size) {
  runs.clear();
  size = 0;
  bool any = false, sized = false;
  for (const AttrListEntry& e : ParseAttrList(list)) {
    if (e.Type != kAttrData || e.NameLength != 0) continue;
    auto seg = source(e.Record, e.StartVcn);
    if (!seg) return false;
    RunList piece;
    if (!DecodeRunsToLba(seg->Pairs, part, piece)) return false;
    runs.insert(runs.end(), piece.begin(), piece.end());
    if (seg->Size && !sized) {
      size = *seg->Size;
      sized = true;
    }
    any = true;
  }
  return any && sized;
}

void SetNodeExtents(FileNode& node, const RunList& runs) {
  std::vector<uint8_t> bytes(runs.size() * 16);
  for (size_t i = 0; i < runs.size(); ++i) {
    for (size_t b = 0; b < 8; ++b) {
      bytes[16 * i + b] = static_cast<uint8_t>(runs[i].StartLba >> (8 * b));
      bytes[16 * i + 8 + b] = static_cast<uint8_t>(runs[i].Sectors >> (8 * b));
    }
  }
  node.runs = std::move(bytes);
  node.extraLen = static_cast<uint32_t>(node.runs.size());
  node.startLba = runs.empty() ? 0 : runs.front().StartLba;
  node.flags.Set(NodeFlag::Extents);
  node.flags.Clear(NodeFlag::Resident | NodeFlag::AttrListPending | NodeFlag::AttrListNonResident);
}

RunList ExtentsToRuns(const FileNode& node, const PartInfo& part) {
  RunList runs;
  const uint64_t spc = NtfsSectorsPerCluster(part);
  const std::span<const uint8_t> b(node.runs);
  for (size_t p = 0; p + 16 <= b.size(); p += 16) {
    Run run;
    run.StartLba = Le64(b, p);
    run.Sectors = Le64(b, p + 8);
    run.Clusters = spc ? run.Sectors / spc : 0;
    run.RelLcn = run.StartLba >= kZeroLba ? kSparseMarker : 0;
    runs.push_back(run);
  }
  return runs;
}

void ResolveAttrLists(PartInfo& part) {
  NodeTable& table = TableOf(part);
  const uint32_t end = table.nextNumber();

  // Pass 1: resident lists, from the extension records already in the table.
  for (uint32_t n = 6; n < end; ++n) {
    FileNode* base = table.RawNode(n);
    if (!base || base->number != n || !base->flags.Has(NodeFlag::AttrListPending) ||
        base->flags.Has(NodeFlag::AttrListNonResident) || base->IsHidden())
      continue;
    const uint32_t list_len = PendingListBytes(*base);
    const std::vector<uint8_t> packed = base->runs;
    const std::span<const uint8_t> list(packed.data(), list_len);
    const std::span<const uint8_t> own(packed.data() + list_len, packed.size() - list_len);
    const uint64_t own_size = base->size;
    std::vector<uint32_t> used;
    SegmentSource source = [&](uint64_t record, uint64_t vcn) -> std::optional<DataSegment> {
      DataSegment seg;
      if (record == n) {
        if (vcn != 0 || own.empty()) return std::nullopt;
        seg.Pairs.assign(own.begin(), own.end());
        seg.Size = own_size;
        return seg;
      }
      const FileNode* ext =
          record < end ? table.LookupNode(static_cast<uint32_t>(record), true) : nullptr;
      // The extension must name this base: a reused record belongs to another file.
      if (!ext || !ext->IsHidden() || ext->parent != n) return std::nullopt;
      seg.Pairs = ext->runs;
      if (ext->startLba == 1) seg.Size = ext->size;
      used.push_back(static_cast<uint32_t>(record));
      return seg;
    };
    RunList runs;
    uint64_t size = 0;
    if (list_len < kEntryMin || !JoinDataSegments(list, part, source, runs, size)) {
      DropNode(table, n);
      continue;
    }
    base->size = size;
    SetNodeExtents(*base, runs);
    for (uint32_t u : used) DropNode(table, u);
  }

  // Pass 2: bases whose list is non-resident take the size of their first extension now
  // and their extents when first asked for.
  for (uint32_t n = 6; n < end; ++n) {
    FileNode* ext = table.RawNode(n);
    if (!ext || ext->number != n || !ext->IsHidden()) continue;
    if (ext->startLba == 1 && ext->size != 0 && ext->parent < end) {
      FileNode* base = table.LookupNode(ext->parent);
      if (base && base->flags.Has(NodeFlag::AttrListPending) &&
          base->flags.Has(NodeFlag::AttrListNonResident) && base->size == 0) {
        RunList runs;
        base->size = ext->size;
        if (DecodeRunsToLba(ext->runs, part, runs)) base->startLba = runs.front().StartLba;
      }
    }
    DropNode(table, n);
  }
}

bool ResolveNonResidentAttrList(DiskHandle& handle, const PartInfo& part, FileNode& node) {
  if (!node.flags.Has(NodeFlag::AttrListNonResident) || part.MftExtents.empty()) return false;
  RunList list_runs;
  if (!DecodeRunsToLba(node.runs, part, list_runs)) return false;
  uint64_t bytes = 0;
  for (const Run& r : list_runs) bytes += r.Sectors * 512;
  if (bytes < kMinListBytes || bytes > kMaxListBytes) return false;
  TrackedBuffer list(bytes, kTrackSite);
  uint64_t at = 0;
  for (const Run& r : list_runs) {
    for (uint64_t s = 0; s < r.Sectors; s += 8192) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(8192, r.Sectors - s));
      const uint64_t lba = r.StartLba >= kZeroLba ? kZeroLba : r.StartLba + s;
      ReadSectorsOrZero(handle, lba, n, list.data() + at);
      at += uint64_t{n} * 512;
    }
  }

  std::vector<uint8_t> record(kMftRecordSize);
  SegmentSource source = [&](uint64_t number, uint64_t vcn) -> std::optional<DataSegment> {
    uint64_t n = number;
    for (const MftExtent& e : part.MftExtents) {
      const uint64_t held = e.SectorCount / 2;
      if (n >= held) {
        n -= held;
        continue;
      }
      ReadMftRecord(handle, e.FirstLba + 2 * n, record.data());
      FileNode parsed;
      if (!ParseFileRecord(record, part, parsed, static_cast<uint32_t>(number))) {
        // The base record itself has a name and parses as a file; anything else is bad.
        return std::nullopt;
      }
      if (number != node.number && !(parsed.IsHidden() && parsed.parent == node.number))
        return std::nullopt;
      if (Le16(record, 4) >= 0x30 && Le32(record, 0x2C) != static_cast<uint32_t>(number))
        return std::nullopt;
      return SegmentOfRecord(record, vcn);
    }
    return std::nullopt;
  };
  RunList runs;
  uint64_t size = 0;
  if (!JoinDataSegments(list.span(), part, source, runs, size)) return false;
  node.size = size;
  SetNodeExtents(node, runs);
  return true;
}

}  // namespace salvor
