// Turning transaction-log records into events, and the cluster and delete-record steps
// that complete them.
#include "fs/ntfs/journal_events.h"

#include <algorithm>

#include "base/le_bytes.h"
#include "base/packed_time.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_types.h"
#include "fs/ntfs/run_list.h"

namespace salvor {

namespace {

// MakeLogEvents reports progress when the number of records left is a multiple of this.
constexpr size_t kProgressStep = 367;

// An empty span counts as all zero.
bool AllZero(std::span<const uint8_t> d) {
  return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; });
}

// Reads units little-endian 16-bit code units starting at off; callers check the bounds first.
std::u16string Utf16At(std::span<const uint8_t> d, size_t off, size_t units) {
  std::u16string s(units, u'\0');
  for (size_t i = 0; i < units; ++i) s[i] = static_cast<char16_t>(Le16(d, off + 2 * i));
  return s;
}

// An index entry with its $FILE_NAME key.
bool ReadIndexEntry(std::span<const uint8_t> d, LogEvent& ev) {
  constexpr size_t kKey = ntfs_index_entry::kKey;
  constexpr size_t kName = kKey + ntfs_file_name::kName;
  // The name length byte counts UTF-16 units, so an entry needs 2 * units bytes past the name
  // offset. A zero length or short data rejects the event.
  if (d.size() < kName) return false;
  const size_t units = d[kKey + ntfs_file_name::kNameLength];
  if (units == 0 || d.size() < 2 * units + kName) return false;
  ev.record_number = Le32(d, ntfs_index_entry::kFileReference);
  ev.node.parent = Le32(d, kKey + ntfs_file_name::kParentReference);
  ev.node.created = PackFileTime(Le64(d, kKey + ntfs_file_name::kCreationTime));
  ev.node.modified = PackFileTime(Le64(d, kKey + ntfs_file_name::kModificationTime));
  ev.node.size = Le64(d, kKey + ntfs_file_name::kDataSize);
  ev.node.SetKind(Le32(d, kKey + ntfs_file_name::kFileAttributes) &
                          ntfs_file_name::kDirectoryAttribute
                      ? NodeKind::Dir
                      : NodeKind::File);
  ev.name_space = d[kKey + ntfs_file_name::kNamespace];
  ev.node.name = Utf16At(d, kName, units);
  return true;
}

// The FILE record image of an initialise-record operation, read into a record-sized
// buffer; a record without a usable name leaves the node nameless.
void ReadRecordImage(std::span<const uint8_t> d, const JournalVolume& volume, LogEvent& ev) {
  // The redo data is copied into a zeroed record-sized buffer, truncated or padded, so
  // ParseFileRecord always sees a full record.
  std::vector<uint8_t> image(kMftRecordSize, 0);
  std::copy_n(d.begin(), std::min(d.size(), image.size()), image.begin());
  FileNode node;
  if (volume.part && ParseFileRecord(image, *volume.part, node, ev.record_number) &&
      !node.IsHidden() && node.name && !node.name->empty() && !node.HoldsAttrList())
    ev.node = std::move(node);
}

// A 24-byte attribute-size record (allocated, valid, real).
std::optional<uint64_t> SizeRecord(const LogRecordCopy& rec) {
  // Prefers a redo of exactly 24 bytes that is not all zero. Otherwise an undo of at least 24
  // bytes, even one that is all zero, supplies the value at byte 16.
  const auto redo = rec.RedoData();
  if (redo.size() == 24 && !AllZero(redo)) return Le64(redo, 16);
  const auto undo = rec.UndoData();
  if (undo.size() >= 24) return Le64(undo, 16);
  return std::nullopt;
}

// Returns the redo data, or else the undo data, if it is 1 to 63 bytes long and not all zero.
std::optional<std::span<const uint8_t>> MappingPairsUpdate(const LogRecordCopy& rec) {
  for (const auto d : {rec.RedoData(), rec.UndoData()})
    if (!d.empty() && d.size() <= 63 && !AllZero(d)) return d;
  return std::nullopt;
}

// Extents are pairs of first sector and count, relative to the partition; a sector matches when it
// lies in [first, first + count).
bool InBitmapExtents(const JournalVolume& volume, uint64_t sector) {
  for (const auto& [first, count] : volume.bitmap_extents)
    if (sector >= first && sector - first < count) return true;
  return false;
}

bool MakeBitmapEvent(const LogRecordCopy& rec, const JournalVolume& volume, LogEvent& ev) {
  const auto d = rec.RedoData();
  if (d.size() < 8 || rec.RedoLength() < 8) return false;
  const uint64_t bit_offset = Le32(d, 0), bit_count = Le32(d, 4);
  const uint64_t bits_per_cluster = uint64_t{volume.ClusterBytes()} * 8;
  // Redo op 21 produces the set kinds of event; 22, the other op routed here by MakeEvent,
  // produces the clear kinds.
  const bool set = rec.RedoOp() == 21;
  // The target cluster's first sector plus one is looked up in the $Bitmap extents. A single bit
  // whose probe lies outside them is read as a record bit.
  const uint64_t probe = uint64_t{rec.TargetLcn()} * volume.spc + 1;
  if (bit_count == 1 && !InBitmapExtents(volume, probe)) {
    // One bit of the $MFT bitmap: a FILE record taken or given back.
    const uint64_t number = uint64_t{rec.TargetVcn()} * bits_per_cluster + bit_offset;
    ev.event_type = set ? kEvRecordAllocated : kEvRecordFreed;
    ev.record_number = static_cast<uint32_t>(number);
    return true;
  }
  // Otherwise the bits are clusters, starting at bit_offset + VCN × bits per cluster and turned
  // into a one-run list of bit_count clusters. start_lba adds the volume start, since the runs are
  // built from base 0.
  const uint64_t first = bit_offset + uint64_t{rec.TargetVcn()} * bits_per_cluster;
  auto pairs = SingleRunPairs(volume.spc, 0, first * volume.spc, bit_count * volume.ClusterBytes());
  if (!pairs) return false;
  ev.event_type = set ? kEvClustersSet : kEvClustersClear;
  ev.bit_count = static_cast<uint32_t>(bit_count);
  ev.node.start_lba = volume.start_lba + first * volume.spc;
  ev.node.runs = std::move(*pairs);
  return true;
}

// Rejects records shorter than 89 bytes or than client length + 48, and those whose redo or undo
// offset exceeds 4096. Accepted records get the common fields, then type-specific ones by redo op;
// unknown ops and failed parses drop the record.
bool MakeEvent(const LogRecordCopy& rec, const JournalVolume& volume, LogEvent& ev) {
  if (rec.bytes.size() < 89 || rec.bytes.size() < uint64_t{rec.ClientLength()} + 48 ||
      rec.RedoOffset() > 4096 || rec.UndoOffset() > 4096)
    return false;
  ev.log_position = rec.position;
  ev.lsn = rec.lsn;
  ev.previous_lsn = rec.PreviousLsn();
  ev.attribute_offset = rec.AttributeOffset();
  // With 4096-byte clusters, VCN 3 and cluster index 2 give 3*4096/1024 + 2/2 = 13. Index entries,
  // USN records and record bits overwrite this number.
  ev.record_number = static_cast<uint32_t>(
      uint64_t{rec.TargetVcn()} * volume.ClusterBytes() / 1024 + rec.ClusterIndex() / 2);
  switch (rec.RedoOp()) {
    case 0:
    case 5:
    case 6:
    case 19:
    case 20:
    case 27:
    case 28:
    case 37:
      ev.event_type = kEvHeaderOnly;
      break;
    case 2:
      ev.event_type = kEvInitRecord;
      ReadRecordImage(rec.RedoData(), volume, ev);
      break;
    case 3:
      ev.event_type = kEvFreeRecord;
      break;
    case 12:
    case 14:
      ev.event_type = kEvIndexAdd;
      if (!ReadIndexEntry(rec.RedoData(), ev)) return false;
      break;
    case 13:
    case 15:
      ev.event_type = kEvIndexDelete;
      if (!ReadIndexEntry(rec.UndoData(), ev)) return false;
      break;
    case 7: {
      const auto d = rec.RedoData();
      // Accepted only at record offset 0x38 with at least 16 bytes. Attribute offset 0x18 gives
      // both times, 0x20 gives only the modification time from the first 8 bytes, and any other
      // offset drops the record.
      if (rec.RecordOffset() != 0x38 || d.size() < 16) return false;
      ev.event_type = kEvTimes;
      if (rec.AttributeOffset() == 0x18) {
        ev.node.created = PackFileTime(Le64(d, ntfs_std_info::kCreationTime));
        ev.node.modified = PackFileTime(Le64(d, ntfs_std_info::kModificationTime));
      } else if (rec.AttributeOffset() == 0x20) {
        ev.node.modified = PackFileTime(Le64(d, 0));
      } else {
        return false;
      }
      break;
    }
    case 11: {
      const auto size = SizeRecord(rec);
      if (!size) return false;
      ev.event_type = kEvSize;
      ev.node.size = *size;
      break;
    }
    case 9: {
      const auto d = MappingPairsUpdate(rec);
      if (!d) return false;
      ev.event_type = kEvMappingPairs;
      ev.node.runs.assign(d->begin(), d->end());
      break;
    }
    case 8: {
      const auto d = rec.RedoData();
      const uint16_t name_len = Le16(d, ntfs_usn_record::kFileNameLength);
      // Only version-2 records with a 1..520-byte name that fits the data are kept; name_len is in
      // bytes, hence name_len / 2 code units.
      if (Le16(d, ntfs_usn_record::kMajorVersion) != 2 || name_len == 0 || name_len > 520 ||
          rec.RedoLength() <= 61 || d.size() < uint64_t{name_len} + ntfs_usn_record::kFileName)
        return false;
      ev.event_type = kEvUsnRecord;
      ev.record_number = Le32(d, ntfs_usn_record::kFileReference);
      ev.parent_number = Le32(d, ntfs_usn_record::kParentReference);
      ev.node.parent = ev.parent_number;
      ev.usn = Le64(d, ntfs_usn_record::kUsn);
      ev.node.name = Utf16At(d, ntfs_usn_record::kFileName, name_len / 2);
      break;
    }
    case 21:
    case 22:
      if (!MakeBitmapEvent(rec, volume, ev)) return false;
      break;
    default:
      return false;
  }
  // Ensures node.number matches record_number whichever case set it.
  ev.node.number = ev.record_number;
  return true;
}

bool IsClusterEvent(const LogEvent& e) {
  return e.event_type == kEvClustersSet || e.event_type == kEvClustersClear;
}
bool IsOwnerEvent(const LogEvent& e) {
  return e.event_type == kEvSize || e.event_type == kEvMappingPairs ||
         e.event_type == kEvIndexAdd || e.event_type == kEvIndexDelete;
}
bool Continues(const LogEvent& later, const LogEvent& earlier) {
  return later.previous_lsn == earlier.lsn;
}

void SetRecord(LogEvent& e, uint32_t number) {
  e.record_number = number;
  e.node.number = number;
}

}  // namespace

// One event per record that MakeEvent accepts, in input order. Progress fires at each i where n -
// i is a multiple of kProgressStep; for n = 1000 that is i = 266 and 633.
std::vector<LogEvent> MakeLogEvents(std::span<const LogRecordCopy> records,
                                    const JournalVolume& volume,
                                    const std::function<void(size_t, size_t)>& progress) {
  std::vector<LogEvent> events;
  const size_t n = records.size();
  for (size_t i = 0; i < n; ++i) {
    if (progress && (n - i) % kProgressStep == 0) progress(i, n);
    LogEvent ev;
    if (MakeEvent(records[i], volume, ev)) events.push_back(std::move(ev));
  }
  return events;
}

// Gives each cluster event its owning record. An owner-type event two or three places later that
// continues it by previous_lsn is tried first, else the next event if owner-type. A chained
// delete, delete, add of one file overrides this with the middle delete's record. Earlier cluster
// events chained by previous_lsn share that owner. Without an owner, a set after an allocation or
// a clear after a free takes that record.
void AttributeClusterEvents(std::vector<LogEvent>& events) {
  const size_t n = events.size();
  if (n < 6) return;
  // Index 0 and the last four events are never examined, keeping i + 3 in range; n = 10 visits i =
  // 1..5.
  for (size_t i = 1; i + 5 <= n; ++i) {
    LogEvent& ev = events[i];
    if (!IsClusterEvent(ev)) continue;
    std::optional<uint32_t> owner;
    for (size_t k : {i + 2, i + 3}) {
      if (Continues(events[k], ev) && IsOwnerEvent(events[k])) {
        owner = events[k].record_number;
        break;
      }
    }
    if (!owner && IsOwnerEvent(events[i + 1])) owner = events[i + 1].record_number;
    // Moving an entry between index nodes: delete, delete, add of the same file.
    const LogEvent &a = events[i + 1], &b = events[i + 2], &c = events[i + 3];
    if (a.event_type == kEvIndexDelete && b.event_type == kEvIndexDelete &&
        c.event_type == kEvIndexAdd && a.record_number == c.record_number && Continues(a, ev) &&
        Continues(b, a) && Continues(c, b))
      owner = b.record_number;
    if (owner) {
      SetRecord(ev, *owner);
      // Walks back while each earlier event is a cluster event whose LSN the following one names
      // as its previous_lsn.
      for (size_t j = i; j > 0; --j) {
        LogEvent& before = events[j - 1];
        if (!IsClusterEvent(before) || before.lsn != events[j].previous_lsn) break;
        SetRecord(before, *owner);
      }
      continue;
    }
    const LogEvent& prev = events[i - 1];
    if ((ev.event_type == kEvClustersSet && prev.event_type == kEvRecordAllocated) ||
        (ev.event_type == kEvClustersClear && prev.event_type == kEvRecordFreed))
      SetRecord(ev, prev.record_number);
  }
}

// Inserts change-journal deletes just before USN events: each USN event emits the pending deletes
// with usn up to its own, using LSNs just below its LSN. Deletes whose usn equals the event's are
// consumed but not emitted. Deletes are read front to back and treated as ascending by usn.
void InterleaveDeletes(std::vector<LogEvent>& events, std::span<const UsnDeleteRecord> deletes) {
  if (deletes.empty()) return;
  std::vector<LogEvent> out;
  out.reserve(events.size());
  size_t j = 0;
  for (LogEvent& ev : events) {
    if (ev.event_type == kEvUsnRecord && j < deletes.size()) {
      size_t end = j;  // one past the run
      while (end < deletes.size() && deletes[end].usn <= ev.usn) ++end;
      if (end > j) {
        // For example, with pending deletes of usn 10, 20 and 30 and an event with usn 25 and LSN
        // 100, end is 2 and k_minus_j is 1, so the deletes get LSNs 98 and 99.
        const uint64_t k_minus_j = end - 1 - j;
        // When the LSN is too small to fit them below it, the deletes stay pending for the next
        // USN event.
        if (ev.lsn > k_minus_j) {
          for (size_t m = j; m < end; ++m) {
            const UsnDeleteRecord& d = deletes[m];
            if (d.usn >= ev.usn) continue;
            LogEvent del;
            del.event_type = kEvJournalDelete;
            del.log_position = ev.log_position;
            del.lsn = ev.lsn - k_minus_j - 1 + (m - j);
            del.record_number = d.file;
            del.parent_number = d.parent;
            del.usn = d.usn;
            del.node.number = d.file;
            del.node.parent = d.parent;
            del.node.name = d.name;
            del.node.SetKind(d.directory ? NodeKind::DeletedDir : NodeKind::DeletedFile);
            out.push_back(std::move(del));
          }
          j = end;
        }
      }
    }
    out.push_back(std::move(ev));
  }
  events = std::move(out);
}

}  // namespace salvor
