// Attribute-list walks, the resolution after the MFT walk and the one made on demand.
#include "fs/ntfs/attr_list.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/tracked_memory.h"
#include "carving/catalogue.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/run_list.h"
#include "results/node_table.h"

namespace salvor {

namespace {

// kEntryMin is the smallest attribute-list entry ParseAttrList accepts, and also the least list
// size ListBytes and the first resolution pass work with. The other two constants bound a
// non-resident list read on demand.
constexpr size_t kEntryMin = 0x1A;
constexpr uint64_t kMinListBytes = 33;
constexpr uint64_t kMaxListBytes = 67'108'863;
constexpr uint16_t kTrackSite = 310;

// Blanks the node in place, so the numbers of all other nodes stay unchanged.
void DropNode(NodeTable& table, uint32_t number) {
  if (FileNode* slot = table.RawNode(number)) *slot = FileNode{};
}

// The unnamed $DATA piece of a record read from the disk.
std::optional<DataSegment> SegmentOfRecord(std::span<const uint8_t> r, uint64_t startVcn) {
  // Walks the $DATA attributes by their lengths and takes the unnamed non-resident one whose
  // lowest VCN is startVcn. Only the piece at VCN 0 carries the data size.
  for (auto off = FindAttr(r, kAttrData); off;) {
    const size_t o = *off;
    const uint32_t len = Le32(r, o + ntfs_attr::kLength);
    if (r[o + ntfs_attr::kNonResident] != 0 && r[o + ntfs_attr::kNameLength] == 0 &&
        Le64(r, o + ntfs_nonresident::kLowestVcn) == startVcn) {
      auto pairs = MappingPairs(r, o);
      if (!pairs) return std::nullopt;
      DataSegment seg;
      seg.pairs.assign(pairs->begin(), pairs->end());
      if (startVcn == 0) seg.size = Le64(r, o + ntfs_nonresident::kDataSize);
      return seg;
    }
    off = FindAttr(r, kAttrData, o + len);
  }
  return std::nullopt;
}

// Where record `n` lies along the $MFT runs; kSparseLba when beyond them.
uint64_t RecordLbaOf(const RunList& mft, uint64_t n) {
  // Each record takes two sectors, so a run holds sectors/2 records and an odd last sector is
  // passed over. Example: runs of 100 and 50 sectors hold records 0-49 and 50-74; record 60 lies
  // at the second run's start + 20.
  for (const Run& run : mft) {
    const uint64_t held = run.sectors / 2;
    if (n < held) return IsSparseLba(run.start_lba) ? kSparseLba : run.start_lba + 2 * n;
    n -= held;
  }
  return kSparseLba;
}

// Record `n` read through the $MFT runs; false when unreadable, unsigned or numbered
// otherwise.
bool ReadNumberedRecord(DiskHandle& handle, const RunList& mft, uint64_t n,
                        std::vector<uint8_t>& r) {
  // The record must hold at least one of the four attributes tested. A layout that stamps the
  // record number must stamp n; older layouts without that field pass.
  const uint64_t lba = RecordLbaOf(mft, n);
  if (IsSparseLba(lba)) return false;
  r.assign(kMftRecordSize, 0);
  ReadMftRecord(handle, lba, r.data());
  if (!FindAttr(r, kAttrStandardInfo) && !FindAttr(r, kAttrData) && !FindAttr(r, kAttrFileName) &&
      !FindAttr(r, kAttrList))
    return false;
  return Le16(r, ntfs_record::kUsaOffset) < ntfs_record::kUsaOffsetWithNumber ||
         Le32(r, ntfs_record::kRecordNumber) == static_cast<uint32_t>(n);
}

// One unnamed non-resident $DATA piece with its inclusive VCN range.
struct Piece {
  uint64_t first_vcn = 0;
  uint64_t last_vcn = 0;
  std::vector<uint8_t> pairs;
  uint64_t size = 0;       // piece at VCN 0 only
  uint64_t allocated = 0;  // likewise
  bool compressed = false;
};

struct FoundName {
  std::u16string name;
  uint32_t parent = 0;
  int rank = 0;  // 2 Win32, 1 POSIX
};

// The unnamed non-resident $DATA pieces and the best name of one record.
void CollectFromRecord(std::span<const uint8_t> r, std::vector<Piece>& pieces, FoundName& name) {
  for (auto off = FindAttr(r, kAttrData); off;) {
    const size_t o = *off;
    const uint32_t len = Le32(r, o + ntfs_attr::kLength);
    if (r[o + ntfs_attr::kNonResident] != 0 && r[o + ntfs_attr::kNameLength] == 0) {
      if (auto pairs = MappingPairs(r, o)) {
        Piece p;
        p.first_vcn = Le64(r, o + ntfs_nonresident::kLowestVcn);
        p.last_vcn = Le64(r, o + ntfs_nonresident::kHighestVcn);
        p.pairs.assign(pairs->begin(), pairs->end());
        p.compressed = (Le16(r, o + ntfs_attr::kFlags) & ntfs_attr::kCompressionMask) != 0;
        if (p.first_vcn == 0) {
          p.allocated = Le64(r, o + ntfs_nonresident::kAllocatedSize);
          p.size = Le64(r, o + ntfs_nonresident::kDataSize);
        }
        if (p.last_vcn >= p.first_vcn) pieces.push_back(std::move(p));
      }
    }
    off = FindAttr(r, kAttrData, o + len);
  }
  for (auto off = FindAttr(r, kAttrFileName); off;) {
    const size_t o = *off;
    const uint32_t len = Le32(r, o + ntfs_attr::kLength);
    auto v = ResidentValue(r, o);
    if (v && v->size() >= ntfs_file_name::kName) {
      const size_t units = (*v)[ntfs_file_name::kNameLength];
      const uint8_t ns = (*v)[ntfs_file_name::kNamespace];
      // Namespaces 1 and 3 rank 2 and namespace 0 ranks 1. Others rank 0 and are never taken,
      // because a name must beat the rank held so far; among equal ranks the first one found
      // stays.
      const int rank = (ns == 1 || ns == 3) ? 2 : (ns == 0 ? 1 : 0);
      // The name is counted in UTF-16 units, so 2 × units bytes must fit after the name offset.
      if (units != 0 && ntfs_file_name::kName + 2 * units <= v->size() && rank > name.rank) {
        name.name.assign(units, u'\0');
        for (size_t i = 0; i < units; ++i)
          name.name[i] = static_cast<char16_t>(Le16(*v, ntfs_file_name::kName + 2 * i));
        // Only the low 32 bits of the parent reference are kept.
        name.parent = static_cast<uint32_t>(Le64(*v, ntfs_file_name::kParentReference));
        name.rank = rank;
      }
    }
    off = FindAttr(r, kAttrFileName, o + len);
  }
}

// The bytes of the base record's attribute list, resident or not.
std::vector<uint8_t> ListBytes(DiskHandle& handle, const PartInfo& part,
                               std::span<const uint8_t> r) {
  // A resident list is returned as its value. A non-resident one must have a size from kEntryMin
  // up to kMaxListBytes and decodable runs; it is read sector by sector until `size` bytes are
  // copied. If the runs fall short, the rest of the list stays zero.
  std::vector<uint8_t> list;
  auto off = FindAttr(r, kAttrList);
  if (!off) return list;
  if (r[*off + ntfs_attr::kNonResident] == 0) {
    if (auto v = ResidentValue(r, *off)) list.assign(v->begin(), v->end());
    return list;
  }
  auto pairs = MappingPairs(r, *off);
  const uint64_t size = Le64(r, *off + ntfs_nonresident::kDataSize);
  RunList runs;
  if (!pairs || size < kEntryMin || size > kMaxListBytes || !DecodeRunsToLba(*pairs, part, runs))
    return list;
  list.resize(size);
  std::vector<uint8_t> sector(512);
  uint64_t at = 0;
  for (const Run& run : runs) {
    for (uint64_t s = 0; s < run.sectors && at < size; ++s) {
      const uint64_t lba = IsSparseLba(run.start_lba) ? kSparseLba : run.start_lba + s;
      ReadSectorsOrZero(handle, lba, 1, sector.data());
      const uint64_t n = std::min<uint64_t>(512, size - at);
      std::copy_n(sector.begin(), n, list.begin() + static_cast<std::ptrdiff_t>(at));
      at += n;
    }
  }
  return list;
}

// Joins the pieces from VCN 0 on; false unless they reach the allocated size without a
// gap and each piece's runs cover exactly its VCN range.
bool ChainPieces(std::vector<Piece>& pieces, const PartInfo& part, RunList& runs, uint64_t& size) {
  // Pieces are sorted by first VCN. A piece starting below `next` is a stale duplicate and is
  // skipped; a gap ends the join. Each piece's clusters must equal its VCN span. Example: pieces
  // 0-99 and 100-149 with 4096-byte clusters cover 614,400 bytes, which must reach the head's
  // allocated size.
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.first_vcn < b.first_vcn; });
  const uint64_t cluster = uint64_t{NtfsSectorsPerCluster(part)} * 512;
  if (pieces.empty() || pieces.front().first_vcn != 0 || cluster == 0) return false;
  const Piece& head = pieces.front();
  if (head.compressed || head.size > head.allocated) return false;
  runs.clear();
  uint64_t next = 0;
  for (const Piece& p : pieces) {
    if (p.first_vcn < next) continue;  // a stale copy of a range already joined
    if (p.first_vcn != next) break;
    RunList piece;
    if (!DecodeRunsToLba(p.pairs, part, piece)) return false;
    uint64_t clusters = 0;
    for (const Run& run : piece) clusters += run.clusters;
    if (clusters != p.last_vcn - p.first_vcn + 1) return false;
    runs.insert(runs.end(), piece.begin(), piece.end());
    next = p.last_vcn + 1;
  }
  if (next == 0 || next > (uint64_t{1} << 40) || next * cluster < head.allocated) return false;
  size = head.size;
  return true;
}

}  // namespace

// For each live file whose base record holds an attribute list, gathers data pieces and the best
// name from the base and from its extension records. Those come from the list's $DATA and
// $FILE_NAME entries plus the hidden nodes that name this base. The file gets size and extents
// only when ChainPieces joins the pieces.
void JoinSpilledFiles(DiskHandle& handle, PartInfo& part, const RunList& mft) {
  NodeTable& table = TableOf(part);
  const uint32_t end = table.nextNumber();
  // Extension records by the base they name.
  std::multimap<uint32_t, uint32_t> extensions;
  for (uint32_t n = 6; n < end; ++n) {
    const FileNode* ext = table.RawNode(n);
    if (ext && ext->number == n && ext->IsHidden()) extensions.emplace(ext->parent, n);
  }
  std::vector<uint8_t> base_rec, rec;
  for (uint32_t n = 6; n < end; ++n) {
    FileNode* base = table.RawNode(n);
    if (!base || base->number != n || !base->HoldsAttrList() || base->IsHidden() || !base->IsFile())
      continue;
    bool joined = false;
    FoundName name;
    if (ReadNumberedRecord(handle, mft, n, base_rec) &&
        Le64(base_rec, ntfs_record::kBaseRecord) == 0) {
      std::vector<Piece> pieces;
      CollectFromRecord(base_rec, pieces, name);
      std::set<uint64_t> records;
      for (const AttrListEntry& e : ParseAttrList(ListBytes(handle, part, base_rec)))
        if ((e.type == kAttrData || e.type == kAttrFileName) && e.record != n)
          records.insert(e.record);
      for (auto [it, last] = extensions.equal_range(n); it != last; ++it)
        records.insert(it->second);
      // An extension names its base with the sequence number the base had while in use;
      // freeing the base moves its own number on by one.
      const uint16_t seq = Le16(base_rec, ntfs_record::kSequenceNumber);
      const bool live = (Le16(base_rec, ntfs_record::kFlags) & ntfs_record::kInUse) != 0;
      constexpr size_t kMaxExtensions = 4096;
      size_t visited = 0;
      for (uint64_t r : records) {
        // Caps the records read for one base at 4096.
        if (++visited > kMaxExtensions) break;
        if (!ReadNumberedRecord(handle, mft, r, rec)) continue;
        const uint64_t ref = Le64(rec, ntfs_record::kBaseRecord);
        const uint16_t ref_seq = static_cast<uint16_t>(ref >> 48);
        if ((ref & ntfs_record::kReferenceNumberMask) != n) continue;
        // A live base accepts only its own sequence. A freed base also accepts the one before it.
        // Example: a freed base at sequence 5 accepts extensions naming 4 or 5; the 16-bit cast
        // wraps 0xFFFF + 1 to 0.
        if (ref_seq != seq && (live || static_cast<uint16_t>(ref_seq + 1) != seq)) continue;
        CollectFromRecord(rec, pieces, name);
      }
      RunList runs;
      uint64_t size = 0;
      if (ChainPieces(pieces, part, runs, size)) {
        base->size = size;
        SetNodeExtents(*base, runs);
        joined = true;
      }
    }
    // Only bases with a name present but empty are handled. An unjoined one is dropped, and a
    // joined one takes the found name.
    if (base->name && base->name->empty()) {
      if (!joined) {
        DropNode(table, n);
      } else if (name.rank > 0) {
        base->name = name.name;
        base->parent = name.parent;
        base->type_code = static_cast<uint8_t>(TypeCodeFromName(name.name));
      } else {
        // Deleting a file can take the name out of its extension record while the data
        // pieces stay: the file is still worth listing, under its record number.
        char16_t digits[9] = {};
        // Example: record 1234 becomes File00001234 under the lost node; n % 100000000 keeps eight
        // digits.
        for (int i = 7, v = static_cast<int>(n % 100000000); i >= 0; --i, v /= 10)
          digits[i] = static_cast<char16_t>(u'0' + v % 10);
        base->name = u"File" + std::u16string(digits, 8);
        base->parent = NodeTable::kLost;
        base->type_code = static_cast<uint8_t>(TypeCodeFromName(*base->name));
      }
    }
  }
}

// Steps through entries by their own lengths and stops at one shorter than kEntryMin or running
// past the end, such as zero padding. The record number is masked to drop the sequence.
std::vector<AttrListEntry> ParseAttrList(std::span<const uint8_t> list) {
  std::vector<AttrListEntry> entries;
  size_t p = 0;
  while (p + kEntryMin <= list.size()) {
    const uint16_t len = Le16(list, p + ntfs_attr_list_entry::kLength);
    if (len < kEntryMin || len > list.size() - p) break;
    AttrListEntry e;
    e.type = Le32(list, p + ntfs_attr_list_entry::kType);
    e.name_length = list[p + ntfs_attr_list_entry::kNameLength];
    e.start_vcn = Le64(list, p + ntfs_attr_list_entry::kLowestVcn);
    e.record =
        Le64(list, p + ntfs_attr_list_entry::kBaseReference) & ntfs_record::kReferenceNumberMask;
    entries.push_back(e);
    p += len;
  }
  return entries;
}

// Uses only unnamed $DATA entries and appends their runs in list order. Any segment the source
// cannot supply fails the whole join. The size comes from the first segment that carries one, and
// without any such segment the result is false.
bool JoinDataSegments(std::span<const uint8_t> list, const PartInfo& part,
                      const SegmentSource& source, RunList& runs, uint64_t& size) {
  runs.clear();
  size = 0;
  bool any = false, sized = false;
  for (const AttrListEntry& e : ParseAttrList(list)) {
    if (e.type != kAttrData || e.name_length != 0) continue;
    auto seg = source(e.record, e.start_vcn);
    if (!seg) return false;
    RunList piece;
    if (!DecodeRunsToLba(seg->pairs, part, piece)) return false;
    runs.insert(runs.end(), piece.begin(), piece.end());
    if (seg->size && !sized) {
      size = *seg->size;
      sized = true;
    }
    any = true;
  }
  return any && sized;
}

// Packs each run as two little-endian 64-bit values, start LBA then sector count, 16 bytes per
// run; ExtentsToRuns reads them back. Clearing attr_list_bytes and the Resident flag leaves the
// node a plain extent list.
void SetNodeExtents(FileNode& node, const RunList& runs) {
  std::vector<uint8_t> bytes(runs.size() * 16);
  for (size_t i = 0; i < runs.size(); ++i) {
    for (size_t b = 0; b < 8; ++b) {
      bytes[16 * i + b] = static_cast<uint8_t>(runs[i].start_lba >> (8 * b));
      bytes[16 * i + 8 + b] = static_cast<uint8_t>(runs[i].sectors >> (8 * b));
    }
  }
  node.runs = std::move(bytes);
  node.start_lba = runs.empty() ? 0 : runs.front().start_lba;
  node.runs_format = RunsFormat::Extents;
  node.attr_list_bytes = 0;
  node.flags.Clear(NodeFlag::Resident);
}

// Clusters are derived as sectors/spc, 0 when spc is 0. Holes get kSparseMarker, and a trailing
// remainder under 16 bytes is ignored.
RunList ExtentsToRuns(const FileNode& node, const PartInfo& part) {
  RunList runs;
  const uint64_t spc = NtfsSectorsPerCluster(part);
  const std::span<const uint8_t> b(node.runs);
  for (size_t p = 0; p + 16 <= b.size(); p += 16) {
    Run run;
    run.start_lba = Le64(b, p);
    run.sectors = Le64(b, p + 8);
    run.clusters = spc ? run.sectors / spc : 0;
    run.rel_lcn = IsSparseLba(run.start_lba) ? kSparseMarker : 0;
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
    if (!base || base->number != n || base->runs_format != RunsFormat::AttrList || base->IsHidden())
      continue;
    const uint32_t list_len = PendingListBytes(*base);
    // For an AttrList node, runs holds the list followed by the base's own mapping pairs, split at
    // PendingListBytes. Working on a copy keeps both spans independent of later changes to
    // base->runs.
    const std::vector<uint8_t> packed = base->runs;
    const std::span<const uint8_t> list(packed.data(), list_len);
    const std::span<const uint8_t> own(packed.data() + list_len, packed.size() - list_len);
    const uint64_t own_size = base->size;
    std::vector<uint32_t> used;
    SegmentSource source = [&](uint64_t record, uint64_t vcn) -> std::optional<DataSegment> {
      DataSegment seg;
      // The base's own record supplies only the VCN 0 piece, with the size the node already has.
      if (record == n) {
        if (vcn != 0 || own.empty()) return std::nullopt;
        seg.pairs.assign(own.begin(), own.end());
        seg.size = own_size;
        return seg;
      }
      const FileNode* ext =
          record < end ? table.LookupNode(static_cast<uint32_t>(record), true) : nullptr;
      // The extension must name this base: a reused record belongs to another file.
      if (!ext || !ext->IsHidden() || ext->parent != n) return std::nullopt;
      seg.pairs = ext->runs;
      if (ext->sized_segment) seg.size = ext->size;
      // Extensions used by a successful join are dropped right after it. Pass 2 drops every
      // remaining hidden node anyway.
      used.push_back(static_cast<uint32_t>(record));
      return seg;
    };
    RunList runs;
    uint64_t size = 0;
    // A list too short or a join that fails drops the base node.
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
    // A base still waiting on a non-resident list, with size 0, takes the size and start sector
    // from a sized extension naming it. Every hidden node is then dropped, whether or not it was
    // used.
    if (ext->sized_segment && ext->size != 0 && ext->parent < end) {
      FileNode* base = table.LookupNode(ext->parent);
      if (base && base->runs_format == RunsFormat::AttrListPairs && base->size == 0) {
        RunList runs;
        base->size = ext->size;
        if (DecodeRunsToLba(ext->runs, part, runs)) base->start_lba = runs.front().start_lba;
      }
    }
    DropNode(table, n);
  }
}

// Runs when a node's extents are first asked for. node.runs holds the mapping pairs of the list,
// which is read whole in chunks of up to 8192 sectors. Each listed record is then read through
// part.mft_extents, two sectors per record. Example: extents of 200 and 400 sectors hold records
// 0-99 and 100-299, so record 150 lies at the second extent's first_lba + 100.
bool ResolveNonResidentAttrList(DiskHandle& handle, const PartInfo& part, FileNode& node) {
  if (node.runs_format != RunsFormat::AttrListPairs || part.mft_extents.empty()) return false;
  RunList list_runs;
  if (!DecodeRunsToLba(node.runs, part, list_runs)) return false;
  uint64_t bytes = 0;
  // The size counts whole sectors, so the tail of the last sector is included; ParseAttrList stops
  // at the zero padding.
  for (const Run& r : list_runs) bytes += r.sectors * 512;
  if (bytes < kMinListBytes || bytes > kMaxListBytes) return false;
  TrackedBuffer list(bytes, kTrackSite);
  uint64_t at = 0;
  for (const Run& r : list_runs) {
    for (uint64_t s = 0; s < r.sectors; s += 8192) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(8192, r.sectors - s));
      const uint64_t lba = IsSparseLba(r.start_lba) ? kSparseLba : r.start_lba + s;
      ReadSectorsOrZero(handle, lba, n, list.data() + at);
      at += uint64_t{n} * 512;
    }
  }

  std::vector<uint8_t> record(kMftRecordSize);
  SegmentSource source = [&](uint64_t number, uint64_t vcn) -> std::optional<DataSegment> {
    uint64_t n = number;
    for (const MftExtent& e : part.mft_extents) {
      const uint64_t held = e.sector_count / 2;
      if (n >= held) {
        n -= held;
        continue;
      }
      ReadMftRecord(handle, e.first_lba + 2 * n, record.data());
      FileNode parsed;
      if (!ParseFileRecord(record, part, parsed, static_cast<uint32_t>(number))) {
        // The base record itself has a name and parses as a file; anything else is bad.
        return std::nullopt;
      }
      // Only the base itself, or a hidden extension that names this base, may supply a segment.
      if (number != node.number && !(parsed.IsHidden() && parsed.parent == node.number))
        return std::nullopt;
      if (Le16(record, ntfs_record::kUsaOffset) >= ntfs_record::kUsaOffsetWithNumber &&
          Le32(record, ntfs_record::kRecordNumber) != static_cast<uint32_t>(number))
        return std::nullopt;
      return SegmentOfRecord(record, vcn);
    }
    return std::nullopt;
  };
  RunList runs;
  uint64_t size = 0;
  // On success the node gets the joined size and extents in place of the list's pairs.
  if (!JoinDataSegments(list.span(), part, source, runs, size)) return false;
  node.size = size;
  SetNodeExtents(node, runs);
  return true;
}

}  // namespace salvor
