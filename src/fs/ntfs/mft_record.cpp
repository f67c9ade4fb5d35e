// FILE records: fix-ups, the attribute walk and the node made of one record.
#include "fs/ntfs/mft_record.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/packed_time.h"
#include "fs/ntfs/known_runs.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/run_list.h"

namespace salvor {

namespace {

constexpr size_t kAttrHeaderMin = 0x18;      // resident header up to the value offset
constexpr size_t kNonResidentHeader = 0x40;  // up to and including the initialised size

bool HasFileSignature(std::span<const uint8_t> r) {
  return r.size() >= kMftRecordSize && std::memcmp(r.data(), "FILE", 4) == 0;
}

// The number field at 0x2C exists only when the update-sequence array starts at 0x30 or
// later (NTFS 3.1); older records keep the array at 0x2A.
bool HasNumberField(std::span<const uint8_t> r) {
  return Le16(r, ntfs_record::kUsaOffset) >= ntfs_record::kUsaOffsetWithNumber;
}

// Attributes of one record in order; stops at an end marker or a length that is zero or
// leaves the record.
class AttrWalk {
 public:
  explicit AttrWalk(std::span<const uint8_t> r)
      : r_(r), off_(Le16(r, ntfs_record::kFirstAttribute)) {}
  // The length is compared with r_.size() - off_ only after off_ + 0x18 has been checked. A bad
  // length ends the walk rather than skipping one attribute.
  bool Next(size_t& off, uint32_t& type, uint32_t& len) {
    if (off_ == 0 || off_ + kAttrHeaderMin > r_.size()) return false;
    type = Le32(r_, off_ + ntfs_attr::kType);
    len = Le32(r_, off_ + ntfs_attr::kLength);
    if (type == 0 || type == kAttrEnd || len < kAttrHeaderMin || len > r_.size() - off_)
      return false;
    off = off_;
    off_ += len;
    return true;
  }

 private:
  std::span<const uint8_t> r_;
  size_t off_;
};

struct DataSeen {
  bool found = false;
  bool resident = false;
  bool compressed = false;
  bool first_segment = false;  // starting VCN 0
  bool complete = false;       // the segment covers the whole allocation
  uint64_t size = 0;
  std::span<const uint8_t> pairs;
};

// Reads the unnamed $DATA attribute at `off` (length `len`).
DataSeen ReadData(std::span<const uint8_t> r, size_t off, uint32_t len, uint32_t spc) {
  // A resident value counts as a complete first segment. Its size is the value length, or 0 when
  // the value would leave the attribute.
  DataSeen d;
  const std::span<const uint8_t> attr = r.subspan(off, len);
  if (attr[ntfs_attr::kNonResident] == 0) {
    d.found = d.resident = d.first_segment = d.complete = true;
    const uint32_t vlen = Le32(attr, ntfs_resident::kValueLength);
    const uint16_t voff = Le16(attr, ntfs_resident::kValueOffset);
    d.size = (voff < len && vlen <= len - voff) ? vlen : 0;
    return d;
  }
  // A non-resident header shorter than 0x40 leaves found false, so a later unnamed $DATA may still
  // be read.
  if (len < kNonResidentHeader) return d;
  d.found = true;
  const uint64_t first_vcn = Le64(attr, ntfs_nonresident::kLowestVcn);
  const uint64_t last_vcn = Le64(attr, ntfs_nonresident::kHighestVcn);
  const uint16_t mp = Le16(attr, ntfs_nonresident::kMappingPairsOffset);
  const uint64_t allocated = Le64(attr, ntfs_nonresident::kAllocatedSize);
  d.first_segment = first_vcn == 0;
  d.size = d.first_segment ? Le64(attr, ntfs_nonresident::kDataSize) : 0;
  d.compressed = (Le16(attr, ntfs_attr::kFlags) & ntfs_attr::kCompressionMask) != 0;
  const uint64_t cluster_bytes = uint64_t{spc} * 512;
  // complete means this segment's VCN range reaches the allocated size. Example: with 4096-byte
  // clusters, last VCN 9 and allocated 40960, 10 * 4096 = 40960, so it is complete. A last VCN of
  // 2^40 or more is never complete.
  d.complete = d.first_segment && cluster_bytes != 0 && last_vcn < (uint64_t{1} << 40) &&
               (last_vcn + 1) * cluster_bytes >= allocated;
  // pairs stays empty when the mapping-pairs offset lies inside the header or past the attribute.
  if (mp >= kNonResidentHeader && mp < len) d.pairs = attr.subspan(mp);
  return d;
}

void NoteIndexClusters(std::span<const uint8_t> pairs, const PartInfo& part,
                       KnownNtfsRuns& known_runs) {
  RunList runs;
  if (!DecodeRunsToLba(pairs, part, runs)) return;
  const uint64_t spc = NtfsSectorsPerCluster(part);
  for (const Run& run : runs) {
    // Each cluster of a run shorter than 16 clusters is recorded by its first LBA; sparse runs and
    // longer runs are not recorded.
    if (IsSparseRun(run) || run.sectors >= 16 * spc) continue;
    for (uint64_t c = 0; c < run.clusters; ++c) known_runs.AddIndxCluster(run.start_lba + c * spc);
  }
}

}  // namespace

// Only the last two bytes of each 512-byte sector, at 0x1FE and 0x3FE, are restored, from array
// slots 1 and 2; slot 0 holds the sequence number. Any count other than 3, or an odd, low or
// overlong offset, falls back to 0x30.
void ApplyFixups(std::span<uint8_t> r) {
  if (r.size() < kMftRecordSize) return;
  size_t usa = Le16(r, ntfs_record::kUsaOffset);
  const size_t count = Le16(r, ntfs_record::kUsaCount);
  // Trust the header's array when it is sane for a two-sector record; else the usual spot.
  if (count != 3 || usa < 0x28 || usa % 2 != 0 || usa + 6 > 0x1FE) usa = 0x30;
  std::memcpy(r.data() + 0x1FE, r.data() + usa + 2, 2);
  std::memcpy(r.data() + 0x3FE, r.data() + usa + 4, 2);
}

bool ReadMftRecords(DiskHandle& handle, uint64_t lba, uint32_t count, uint8_t* buffer) {
  if (count == 0 || count > 0x7FFFFFFFu) return false;
  bool ok = true;
  // LBAs at 2^48 and above are not read; the buffer is zeroed and ok stays true. Fix-ups run on
  // every record either way, and the return value reports only the read.
  if ((lba >> 32) >= 0x10000) {
    std::memset(buffer, 0, size_t{count} * kMftRecordSize);
  } else {
    ok = ReadSectors(handle, lba, count * kMftRecordSectors, buffer);
  }
  for (uint32_t i = 0; i < count; ++i)
    ApplyFixups({buffer + size_t{i} * kMftRecordSize, kMftRecordSize});
  return ok;
}

std::optional<size_t> FindAttr(std::span<const uint8_t> record, uint32_t type,
                               std::optional<size_t> after) {
  if (!HasFileSignature(record)) return std::nullopt;
  record = record.first(kMftRecordSize);
  // A given `after` is itself the first offset examined, so passing an attribute's own offset
  // includes that attribute in the search.
  size_t off = after ? *after : Le16(record, ntfs_record::kFirstAttribute);
  while (off != 0 && off + 16 <= record.size()) {
    const uint32_t t = Le32(record, off + ntfs_attr::kType);
    const uint32_t len = Le32(record, off + ntfs_attr::kLength);
    // Only 16 header bytes are required here. A zero length or one over the record size ends the
    // search, so the loop always advances.
    if (t == 0 || t == kAttrEnd || len == 0 || len > kMftRecordSize) return std::nullopt;
    if (t == type) return off;
    off += len;
  }
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> ResidentValue(std::span<const uint8_t> record,
                                                      size_t offset) {
  if (offset + kAttrHeaderMin > record.size()) return std::nullopt;
  const uint32_t len = Le32(record, offset + ntfs_attr::kLength);
  const uint32_t vlen = Le32(record, offset + ntfs_resident::kValueLength);
  const uint16_t voff = Le16(record, offset + ntfs_resident::kValueOffset);
  // All these checks must pass: the value offset and length must lie inside the attribute, and the
  // attribute inside the record.
  if (record[offset + ntfs_attr::kNonResident] != 0 || len > record.size() - offset || voff > len ||
      vlen > len - voff)
    return std::nullopt;
  return record.subspan(offset + voff, vlen);
}

std::optional<std::span<const uint8_t>> MappingPairs(std::span<const uint8_t> record,
                                                     size_t offset) {
  if (offset + kNonResidentHeader > record.size()) return std::nullopt;
  const uint32_t len = Le32(record, offset + ntfs_attr::kLength);
  const uint16_t mp = Le16(record, offset + ntfs_nonresident::kMappingPairsOffset);
  // An offset of 0 and an offset at or past the attribute's end are both refused.
  if (record[offset + ntfs_attr::kNonResident] == 0 || len > record.size() - offset || mp >= len ||
      mp == 0)
    return std::nullopt;
  return record.subspan(offset + mp, len - mp);
}

uint32_t PendingListBytes(const FileNode& node) {
  // The result never exceeds runs.size(), so it can be used as a length into runs.
  return std::min<uint32_t>(node.attr_list_bytes, static_cast<uint32_t>(node.runs.size()));
}

bool ParseFileRecord(std::span<const uint8_t> record, const PartInfo& part, FileNode& node,
                     std::optional<uint32_t> position, KnownNtfsRuns* known_runs) {
  if (!HasFileSignature(record)) return false;
  const std::span<const uint8_t> r = record.first(kMftRecordSize);
  const uint16_t first = Le16(r, ntfs_record::kFirstAttribute);
  // An attribute start of 0, or one past the first sector, refuses the record.
  if (first == 0 || first >= 512) return false;
  uint32_t number = 0;
  // Records without the number field take the caller's position as their number; with neither, the
  // record is refused.
  if (HasNumberField(r)) {
    number = Le32(r, ntfs_record::kRecordNumber);
  } else if (position) {
    number = *position;
  } else {
    return false;
  }
  if (number >= kMaxRecordNumber) return false;

  // node is reset only after the header checks, so those refusals leave the caller's node
  // unchanged.
  node = FileNode{};
  node.number = number;
  const uint16_t file_flags =
      Le16(r, ntfs_record::kFlags) & (ntfs_record::kInUse | ntfs_record::kDirectory);
  node.SetKind(static_cast<NodeKind>(file_flags));
  const bool is_file = (file_flags & ntfs_record::kDirectory) == 0;
  const uint64_t base_ref = Le64(r, ntfs_record::kBaseRecord) & ntfs_record::kReferenceNumberMask;
  const uint32_t spc = NtfsSectorsPerCluster(part);

  bool named = false;
  int name_space = -1;
  DataSeen data;
  bool list_found = false, list_resident = false;
  std::span<const uint8_t> list_bytes;

  AttrWalk walk(r);
  size_t off = 0;
  uint32_t type = 0, len = 0;
  while (walk.Next(off, type, len)) {
    const std::span<const uint8_t> attr = r.subspan(off, len);
    const bool non_resident = attr[ntfs_attr::kNonResident] != 0;
    const uint8_t attr_name_len = attr[ntfs_attr::kNameLength];
    switch (type) {
      case kAttrStandardInfo: {
        if (non_resident) break;
        auto v = ResidentValue(r, off);
        if (!v || v->size() < 16) break;
        node.created = PackFileTime(Le64(*v, ntfs_std_info::kCreationTime));
        node.modified = PackFileTime(Le64(*v, ntfs_std_info::kModificationTime));
        break;
      }
      case kAttrFileName: {
        if (non_resident) break;
        auto v = ResidentValue(r, off);
        if (!v || v->size() < ntfs_file_name::kName) break;
        const size_t units = (*v)[ntfs_file_name::kNameLength];
        const uint8_t ns = (*v)[ntfs_file_name::kNamespace];
        if (ntfs_file_name::kName + 2 * units > v->size() || units == 0) break;
        // Win32 names win over POSIX ones; DOS short names are never shown.
        const bool take = (ns == 1 || ns == 3) ? true : (ns == 0 && !named);
        if (!take) break;
        std::u16string name(units, u'\0');
        for (size_t i = 0; i < units; ++i)
          name[i] = static_cast<char16_t>(Le16(*v, ntfs_file_name::kName + 2 * i));
        node.name = std::move(name);
        node.parent = static_cast<uint32_t>(Le64(*v, ntfs_file_name::kParentReference));
        named = true;
        name_space = ns;
        break;
      }
      case kAttrList: {
        // Only the first $ATTRIBUTE_LIST is read. For a non-resident list, list_bytes holds its
        // mapping pairs, not the list itself.
        if (list_found) break;
        list_found = true;
        if (non_resident) {
          auto pairs = MappingPairs(r, off);
          if (pairs) list_bytes = *pairs;
        } else {
          auto v = ResidentValue(r, off);
          if (v) list_bytes = *v;
          list_resident = true;
        }
        break;
      }
      case kAttrData: {
        // Named streams are not the file's contents; only the unnamed one counts.
        if (attr_name_len != 0 || data.found) break;
        data = ReadData(r, off, len, spc);
        break;
      }
      case kAttrIndexAllocation: {
        if (!non_resident) break;
        // Index clusters are noted only when a KnownNtfsRuns is passed.
        if (auto pairs = MappingPairs(r, off); pairs && known_runs)
          NoteIndexClusters(*pairs, part, *known_runs);
        break;
      }
      default:
        break;
    }
  }
  (void)name_space;

  if (base_ref != 0) {
    // An extension record: it lends its $DATA segment to the base record named here and
    // is never listed itself.
    if (!data.found || data.resident) return false;
    node.name = std::u16string();  // present but empty: findable, never shown
    node.flags.Set(NodeFlag::Hidden);
    node.parent = static_cast<uint32_t>(base_ref);
    // size is the data size only for the segment that starts at VCN 0 and 0 otherwise;
    // sized_segment marks that segment.
    node.size = data.size;
    node.runs.assign(data.pairs.begin(), data.pairs.end());
    node.sized_segment = data.first_segment;
    return base_ref < kMaxRecordNumber;
  }
  // A base record whose names all went to extension records is kept, nameless, for the
  // attribute-list step to name.
  const bool name_elsewhere = !named && is_file && list_found && !(data.found && data.complete);
  // An unnamed directory, or an unnamed file whose unnamed $DATA is complete here, is refused.
  if (!named && !name_elsewhere) return false;
  if (name_elsewhere) node.name = std::u16string();

  if (is_file && data.found) {
    node.size = data.size;
    if (data.resident) {
      node.flags.Set(NodeFlag::Resident);
    } else {
      node.runs.assign(data.pairs.begin(), data.pairs.end());
      if (data.compressed) node.flags.Set(kNtfsCompressedFlag);
    }
  }
  // A list matters only when the unnamed $DATA is not wholly in this record.
  if (is_file && list_found && !(data.found && data.complete)) {
    if (list_resident) {
      std::vector<uint8_t> packed(list_bytes.begin(), list_bytes.end());
      // With a resident list, runs holds the list bytes, followed by this record's own mapping
      // pairs when it holds the first $DATA segment; attr_list_bytes marks the split. Example: 96
      // list bytes and 8 pair bytes give 104 bytes in runs and attr_list_bytes 96.
      if (data.found && data.first_segment)
        packed.insert(packed.end(), node.runs.begin(), node.runs.end());
      node.runs = std::move(packed);
      node.runs_format = RunsFormat::AttrList;
      node.attr_list_bytes = static_cast<uint16_t>(list_bytes.size());
    } else {
      node.runs.assign(list_bytes.begin(), list_bytes.end());
      // runs holds the list's own mapping pairs in place of any $DATA pairs.
      node.runs_format = RunsFormat::AttrListPairs;
    }
    node.flags.Clear(NodeFlag::Resident);
    // The size is kept only when this record holds the segment that starts at VCN 0.
    if (!data.first_segment) node.size = 0;
  }

  // $MFT (0) and $AttrDef (4) would collide with the root and lost-file numbers; they move
  // with $Volume to fresh numbers after the walk.
  if ((node.number == 0 || node.number == 4) && node.name && !node.name->empty() &&
      (*node.name)[0] == u'$')
    node.number = 3;
  return true;
}

}  // namespace salvor
