// Delete records of the NTFS change journal.
#include "fs/ntfs/usn_journal.h"

#include <algorithm>
#include <unordered_set>

#include "base/le_bytes.h"
#include "base/tracked_memory.h"
#include "fs/ntfs/mft_record.h"
#include "fs/ntfs/ntfs_layout.h"
#include "fs/ntfs/ntfs_volume.h"
#include "fs/ntfs/run_list.h"
#include "results/node_table.h"

namespace salvor {

namespace {

// A record with a two-byte name needs one more byte, so any record shorter than this cannot carry
// a name and is not parsed.
constexpr size_t kUsnMinRecord = 63;  // a record with a one-unit name reaches byte 62
// Upper bound on a record's stated length; a longer length fails the checks in ParseUsnRecords and
// skips the rest of the block.
constexpr uint32_t kUsnMaxRecord = 580;
// Reason bit that selects the records ParseUsnRecords keeps; records without it are stepped over
// by their length.
constexpr uint32_t kReasonFileDelete = 0x200;
// Cap applied twice: reading stops after the chunk that pushes the count past it, and
// SortAndMarkDeletes then truncates before sorting, so the records kept are the earliest in stream
// order.
constexpr size_t kMaxDeleteRecords = 4'493'897;
// A whole number of 4096-byte blocks, so chunk bounds fall on block bounds and no record that
// passes the checks crosses two chunks.
constexpr uint64_t kChunkBytes = uint64_t{4} << 20;
constexpr uint16_t kTrackSite = 317;

// Checks both halves of a file reference bitwise: the low 32 bits at most 0x800000, bits 32–47
// zero and bits 48–63 at most 0x20. For example, 0x0005000000001234 passes, while
// 0x0000000100000005 fails because bit 32 is set.
bool PlausibleReference(uint64_t ref) {
  const uint32_t low = static_cast<uint32_t>(ref), high = static_cast<uint32_t>(ref >> 32);
  return low <= 0x800000 && high <= 0x200000 && (high & 0xFFFF) == 0;
}

// Always moves strictly forward, even from a block start: 100 gives 4096, and 4096 gives 8192.
uint64_t NextBlock(uint64_t p) {
  return (p / kUsnBlockSize + 1) * kUsnBlockSize;
}

// Each record takes two sectors, so a run holds sectors/2 records and `n` is counted down run by
// run. With runs of 100 and 200 sectors, n=60 passes 50 records in the first run and lands at the
// second run's start + 20. A hole run, or n past the runs, gives kSparseLba.
uint64_t RecordLbaAlong(const RunList& mft, uint64_t n) {
  for (const Run& run : mft) {
    const uint64_t held = run.sectors / 2;
    if (n < held) return IsSparseLba(run.start_lba) ? kSparseLba : run.start_lba + 2 * n;
    n -= held;
  }
  return kSparseLba;
}

}  // namespace

bool FindUsnJournalStream(std::span<const uint8_t> record, const PartInfo& part, RunList& runs,
                          uint64_t& size) {
  std::optional<size_t> off = FindAttr(record, kAttrData);
  while (off) {
    const std::span<const uint8_t> attr = record.subspan(*off);
    const uint32_t len = Le32(attr, ntfs_attr::kLength);
    // A short attribute gives a name length of 0, which fails the "$J" test below.
    const uint8_t name_len =
        attr.size() > ntfs_attr::kNameLength ? attr[ntfs_attr::kNameLength] : 0;
    const uint16_t name_off = Le16(attr, ntfs_attr::kNameOffset);
    // Only the non-resident attribute named exactly "$J" counts, with its name inside the
    // attribute's length and a lowest VCN of 0, the extent whose header holds the data size.
    if (attr.size() > ntfs_attr::kNonResident && attr[ntfs_attr::kNonResident] != 0 &&
        name_len == 2 && name_off + 4u <= len && Le16(attr, name_off) == u'$' &&
        Le16(attr, name_off + 2) == u'J' && Le64(attr, ntfs_nonresident::kLowestVcn) == 0) {
      auto pairs = MappingPairs(record, *off);
      // Once "$J" is found, bad mapping pairs end the search with false instead of trying later
      // attributes.
      if (!pairs || !DecodeRunsToLba(*pairs, part, runs)) return false;
      size = Le64(attr, ntfs_nonresident::kDataSize);
      return true;
    }
    off = FindAttr(record, kAttrData, *off + len);
  }
  return false;
}

void ParseUsnRecords(std::span<const uint8_t> bytes, std::vector<UsnDeleteRecord>& out) {
  const uint64_t length = bytes.size();
  uint64_t p = 0;
  while (p + kUsnMinRecord <= length) {
    // A minimum record that would straddle a block boundary cannot be valid. For example, p=4050
    // spans to 4112, so the walk jumps to 4096.
    if (p / kUsnBlockSize != (p + kUsnMinRecord - 1) / kUsnBlockSize) {
      p = NextBlock(p);
      continue;
    }
    const uint32_t rec_len = Le32(bytes, p + ntfs_usn_record::kRecordLength);
    const uint16_t name_len = Le16(bytes, p + ntfs_usn_record::kFileNameLength);
    // The last block of a chunk may be cut short by the stream size, so records are bounded by
    // whichever end comes first.
    const uint64_t block_end = std::min<uint64_t>(NextBlock(p), length);
    const bool ok =
        Le16(bytes, p + ntfs_usn_record::kMajorVersion) == 2 &&
        rec_len >= uint32_t{name_len} + ntfs_usn_record::kFileName && rec_len <= kUsnMaxRecord &&
        name_len < 522 &&
        Le16(bytes, p + ntfs_usn_record::kFileNameOffset) == ntfs_usn_record::kFileName &&
        p + rec_len <= block_end &&
        PlausibleReference(Le64(bytes, p + ntfs_usn_record::kFileReference)) &&
        PlausibleReference(Le64(bytes, p + ntfs_usn_record::kParentReference));
    // A failed record means the lengths in the rest of this block cannot be followed, so the whole
    // remainder is skipped. An all-zero stretch fails here as well.
    if (!ok) {
      p = NextBlock(p);
      continue;
    }
    if (Le32(bytes, p + ntfs_usn_record::kReason) & kReasonFileDelete) {
      UsnDeleteRecord rec;
      // Only the low 32 bits are kept, matching the node numbers of the tables.
      rec.file = Le32(bytes, p + ntfs_usn_record::kFileReference);
      rec.parent = Le32(bytes, p + ntfs_usn_record::kParentReference);
      rec.usn = Le64(bytes, p + ntfs_usn_record::kUsn);
      // The name length is in bytes; an odd count drops its last byte.
      rec.name.resize(name_len / 2);
      for (size_t i = 0; i < rec.name.size(); ++i)
        rec.name[i] = static_cast<char16_t>(Le16(bytes, p + ntfs_usn_record::kFileName + 2 * i));
      out.push_back(std::move(rec));
    }
    // The checks keep rec_len at least the name's offset plus the name, and within the block.
    p += rec_len;
  }
}

void SortAndMarkDeletes(std::vector<UsnDeleteRecord>& records) {
  // Truncation happens before sorting, so the kept records are the first ones in input order, not
  // those with the lowest USNs.
  if (records.size() > kMaxDeleteRecords) records.resize(kMaxDeleteRecords);
  // The stable sort leaves equal USNs in input order, so the dedup below keeps the first of each
  // USN.
  std::stable_sort(
      records.begin(), records.end(),
      [](const UsnDeleteRecord& a, const UsnDeleteRecord& b) { return a.usn < b.usn; });
  std::vector<UsnDeleteRecord> kept;
  kept.reserve(records.size());
  for (UsnDeleteRecord& rec : records)
    if (kept.empty() || rec.usn > kept.back().usn) kept.push_back(std::move(rec));
  // A directory's delete record follows those of its contents.
  std::unordered_set<uint32_t> parents;
  // A number seen earlier as a parent marks this record as a directory, and is erased so it marks
  // only once until named again. For example, USN 10 (file 7, parent 5) then USN 11 (file 5) sets
  // directory on the second.
  for (UsnDeleteRecord& rec : kept) {
    parents.insert(rec.parent);
    if (parents.erase(rec.file) > 0) rec.directory = true;
  }
  records = std::move(kept);
}

std::vector<UsnDeleteRecord> ReadUsnDeletes(DiskHandle& handle, PartInfo& part,
                                            const StopRequest& stop) {
  std::vector<UsnDeleteRecord> out;
  NodeTable& table = TableOf(part);
  uint32_t number = 0;
  // Takes the lowest node number named $UsnJrnl; 0 means none was found.
  for (uint32_t n = 1; n < table.nextNumber() && number == 0; ++n) {
    const FileNode* node = table.LookupNode(n);
    if (node && node->name && *node->name == u"$UsnJrnl") number = n;
  }
  RunList mft;
  if (number == 0 || !GetMftRuns(handle, part, mft)) return out;
  // The table's node number is used directly as the record index along the $MFT runs.
  const uint64_t lba = RecordLbaAlong(mft, number);
  if (IsSparseLba(lba)) return out;
  std::vector<uint8_t> record(kMftRecordSize, 0);
  ReadMftRecord(handle, lba, record.data());
  RunList runs;
  uint64_t size = 0;
  // A stream of 1024 bytes or less is treated as having no records.
  if (!FindUsnJournalStream(record, part, runs, size) || size <= 1024) return out;

  // Walk the stream in chunks of whole 4096-byte blocks; holes are never read.
  TrackedBuffer chunk(kChunkBytes, kTrackSite);
  for (uint64_t start = 0; start < size; start += kChunkBytes) {
    if (stop && stop()) break;
    const uint64_t end = std::min(size, start + kChunkBytes);
    // Zero-filling makes holes and unread parts of the chunk fail the version check, so they are
    // passed over block by block.
    std::fill(chunk.data(), chunk.data() + kChunkBytes, uint8_t{0});
    bool any_data = false;
    // Running stream offset of each run, in bytes.
    uint64_t vbyte = 0;  // stream offset of the current run
    for (const Run& run : runs) {
      const uint64_t run_bytes = run.sectors * 512;
      // The overlap of this run with the chunk. For example, a run at stream offset 3 MiB of 2 MiB
      // and the chunk [4 MiB, 8 MiB) give [4 MiB, 5 MiB).
      const uint64_t from = std::max(vbyte, start), to = std::min(vbyte + run_bytes, end);
      if (from < to && !IsSparseRun(run)) {
        // Runs are whole sectors, and so are chunk bounds.
        const uint64_t first = run.start_lba + (from - vbyte) / 512;
        // Rounded up to whole sectors; the overlap is already sector-aligned, so this is exact.
        const uint32_t count = static_cast<uint32_t>((to - from + 511) / 512);
        ReadSectorsOrZero(handle, first, count, chunk.data() + (from - start));
        any_data = true;
      }
      vbyte += run_bytes;
      // Runs are in stream order, so once one reaches the chunk end the rest lie beyond it.
      if (vbyte >= end) break;
    }
    // A chunk lying wholly in holes is not parsed.
    if (!any_data) continue;
    ParseUsnRecords(std::span<const uint8_t>(chunk.data(), end - start), out);
    if (out.size() > kMaxDeleteRecords) break;
  }
  SortAndMarkDeletes(out);
  return out;
}

}  // namespace salvor
