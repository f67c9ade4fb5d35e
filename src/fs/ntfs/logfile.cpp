// Reading the NTFS transaction log: fix-ups, the record-page walk and the ordering of the
// records kept.
#include "fs/ntfs/logfile.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/units.h"
#include "fs/ntfs/ntfs_layout.h"

namespace salvor {

namespace {

constexpr size_t kHeaderBytes = 88;    // record header and NTFS client header up to the LCNs
constexpr size_t kPageDataStart = 64;  // records of a record page start here
// A back link above this is not an LSN any real log reaches.
constexpr uint64_t kLsnCeiling = 0x00FFEEEE11112222ull;

// A write that would pass the end of b is dropped, so patching a short copy never grows it or
// writes beyond it.
void PutLe32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  if (off + 4 > b.size()) return;
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  if (off + 2 > b.size()) return;
  b[off] = static_cast<uint8_t>(v);
  b[off + 1] = static_cast<uint8_t>(v >> 8);
}
void PutLe64(std::vector<uint8_t>& b, size_t off, uint64_t v) {
  if (off + 8 > b.size()) return;
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool IsLogPageSignature(std::span<const uint8_t> page) {
  static constexpr std::array<const char*, 4> kSigs = {"RSTR", "RCRD", "BAAD", "CHMD"};
  for (const char* sig : kSigs)
    if (std::memcmp(page.data(), sig, 4) == 0) return true;
  return false;
}

// These are the redo operation codes whose records the analysis reads. A record with any other
// code is walked over but not copied.
bool IsKeptOperation(uint16_t op) {
  switch (op) {
    case 2:
    case 3:
    case 7:
    case 8:
    case 9:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 21:
    case 22:
      return true;
    default:
      return false;
  }
}

// Rounds up to a multiple of 8: 0x13 becomes 0x18, and 0x18 stays 0x18.
uint64_t Align8(uint64_t v) {
  return (v + 7) & ~uint64_t{7};
}

// The header at `o` of `buf`, when it reads like a log record header.
bool ValidHeader(std::span<const uint8_t> buf, uint64_t o) {
  // The test o > size comes first so that size - o cannot wrap.
  if (o > buf.size() || buf.size() - o < kHeaderBytes) return false;
  const uint16_t redo_op = Le16(buf, o + ntfs_log_record::kRedoOperation),
                 undo_op = Le16(buf, o + ntfs_log_record::kUndoOperation);
  const uint16_t redo_off = Le16(buf, o + ntfs_log_record::kRedoOffset),
                 redo_len = Le16(buf, o + ntfs_log_record::kRedoLength);
  const uint16_t undo_off = Le16(buf, o + ntfs_log_record::kUndoOffset);
  // A record with redo op 1, undo op 0 and no redo offset passes only when both of its client back
  // links are zero.
  if (redo_op == 1 && undo_op == 0 && redo_off == 0)
    return Le64(buf, o + ntfs_log_record::kClientPreviousLsn) == 0 &&
           Le64(buf, o + ntfs_log_record::kClientUndoNextLsn) == 0;
  // Otherwise the redo part must start at 0x28, and the undo part must either share that offset or
  // follow the redo part rounded up to 8. For example, redo_len 0x13 allows undo_off 0x28 or 0x40.
  if (redo_op >= 256 || undo_op >= 256 || redo_off != 0x28) return false;
  return undo_off == 0x28 || undo_off == 0x28 + Align8(redo_len);
}

uint64_t AlignedLength(std::span<const uint8_t> buf, uint64_t o) {
  const uint64_t redo_off = Le16(buf, o + ntfs_log_record::kRedoOffset),
                 redo_len = Le16(buf, o + ntfs_log_record::kRedoLength);
  const uint64_t undo_off = Le16(buf, o + ntfs_log_record::kUndoOffset),
                 undo_len = Le16(buf, o + ntfs_log_record::kUndoLength);
  // When the undo part follows the redo part directly, the length is redo_len + 88 + undo_len;
  // otherwise it is undo_off + 48 + undo_len. Example: redo_off 0x28, redo_len 0x10, undo_off 0x38
  // and undo_len 8 give 16 + 88 + 8 = 112.
  const uint64_t rest = redo_off + redo_len == undo_off ? redo_len + 88 : undo_off + 48;
  return Align8(undo_len + rest);
}

// The first position from `o` on, in steps of 8, that starts a chain of three plausible
// records; nullopt when none lies before the end.
std::optional<uint64_t> Resynchronise(std::span<const uint8_t> buf, uint64_t o) {
  const uint64_t length = buf.size();
  // 264 is three 88-byte headers, so a candidate only starts where the chain it must prove could
  // still fit.
  for (uint64_t p = o; p + 264 < length; p += 8) {
    if (!ValidHeader(buf, p)) continue;
    uint64_t at = p;
    bool chained = true;
    for (int k = 0; k < 2 && chained; ++k) {
      const uint64_t next = at + AlignedLength(buf, at);
      const uint64_t prev = Le64(buf, next + ntfs_log_record::kClientPreviousLsn);
      // The next header must read as valid, and it must either have no previous LSN or point back
      // at this record's LSN. Two such links beyond the candidate are required.
      chained = ValidHeader(buf, next) &&
                (prev == 0 || prev == Le64(buf, at + ntfs_log_record::kThisLsn));
      at = next;
    }
    if (chained) return p;
  }
  return std::nullopt;
}

// Walks one record page (or a page joined to the bytes carried from the one before).
void WalkRecordBuffer(std::span<const uint8_t> buf, uint64_t pageIndex, uint64_t carry,
                      std::vector<LogRecordCopy>& out) {
  const uint64_t length = buf.size();
  if (length < 153) return;
  const uint64_t last_lsn = Le64(buf, ntfs_log_page::kLastLsn),
                 last_end_lsn = Le64(buf, ntfs_log_page::kLastEndLsn);
  uint64_t o = kPageDataStart;
  bool first = true;
  while (o + kHeaderBytes < length) {
    // When a header does not read as one, the walk jumps to the next spot that starts a chain of
    // three. If there is none, the rest of the buffer is given up.
    if (!ValidHeader(buf, o)) {
      const auto p = Resynchronise(buf, o);
      if (!p) break;
      o = *p;
    }
    // The position is where the record began in the log file. In a joined buffer the carried bytes
    // sit between this page's header and its data, so they are subtracted. The first record, which
    // began in the page before, loses the 64 header bytes as well. Example: page 5, carry 200, o
    // 64 gives 20480 + 64 - 200 - 64 = 20280, which is offset 3896 of page 4.
    uint64_t position = pageIndex * kLogPageSize + o - carry;
    if (first && carry > 0) position -= kPageDataStart;
    const uint64_t lsn = Le64(buf, o + ntfs_log_record::kThisLsn);
    const uint64_t client = Le32(buf, o + ntfs_log_record::kClientDataLength);
    const uint64_t r = length - o;
    // A record is copied only when its whole client data, plus the 48 bytes before it, lies in the
    // buffer and its redo operation is one that is kept. At most max(client + 48, 96) bytes are
    // copied: client length 24 copies 96 bytes, and client length 200 copies 248.
    if (r > kHeaderBytes && r >= client + 48 && r < carry + kLogPageSize &&
        IsKeptOperation(Le16(buf, o + ntfs_log_record::kRedoOperation))) {
      // The record's own bytes; short records keep their header fields readable.
      const uint64_t keep = std::min<uint64_t>(r, std::max<uint64_t>(client + 48, 96));
      LogRecordCopy copy;
      copy.position = static_cast<uint32_t>(position);
      copy.lsn = lsn;
      copy.bytes.assign(buf.begin() + o, buf.begin() + o + keep);
      out.push_back(std::move(copy));
    }
    // When the page's last LSN is past its last end LSN, the record after this one runs on into
    // the next page. CollectLogRecords carries that record, so the walk stops here.
    if (last_lsn > last_end_lsn && lsn == last_end_lsn) break;
    // The next header lies client + 48 bytes on, the same span the length checks above use.
    o += client + 48;
    first = false;
  }
}

}  // namespace

// Offsets count from the start of the client data. A part is empty when its length is zero, or
// when it ends past ClientLength + 48 from the record start or past the bytes kept.
std::span<const uint8_t> LogRecordCopy::Part(uint16_t offset, uint16_t length) const {
  const uint64_t start = kLogClientOffset + uint64_t{offset};
  const uint64_t end = start + length;
  if (length == 0 || end > uint64_t{ClientLength()} + 48 || end > bytes.size()) return {};
  return std::span<const uint8_t>(bytes).subspan(start, length);
}

// A 4096-byte page is eight 512-byte sectors, so the count of 9 is the sequence number plus one
// saved value per sector. Every sector must end in the sequence number before any is replaced, so
// a torn page is left entirely unchanged.
void ApplyLogPageFixups(std::span<uint8_t> log) {
  for (size_t at = 0; at + kLogPageSize <= log.size(); at += kLogPageSize) {
    std::span<uint8_t> page = log.subspan(at, kLogPageSize);
    if (!IsLogPageSignature(page)) continue;
    const uint16_t usa = Le16(page, ntfs_log_page::kUsaOffset),
                   count = Le16(page, ntfs_log_page::kUsaCount);
    if (usa >= 512 || count != 9) continue;
    // The sequence number sits at the start of the array, and the saved values follow it in sector
    // order.
    const uint8_t lo = page[usa], hi = page[usa + 1];
    bool intact = true;
    for (size_t s = 0; s < 8 && intact; ++s)
      intact = page[s * kSectorSize + 510] == lo && page[s * kSectorSize + 511] == hi;
    if (!intact) continue;
    for (size_t s = 0; s < 8; ++s) {
      page[s * kSectorSize + 510] = page[usa + 2 + 2 * s];
      page[s * kSectorSize + 511] = page[usa + 3 + 2 * s];
    }
  }
}

std::vector<LogRecordCopy> CollectLogRecords(std::span<const uint8_t> log) {
  std::vector<LogRecordCopy> out;
  std::vector<uint8_t> carried;
  std::vector<uint8_t> joined;
  for (uint64_t index = 0; (index + 1) * kLogPageSize <= log.size(); ++index) {
    const std::span<const uint8_t> page = log.subspan(index * kLogPageSize, kLogPageSize);
    // Any page that is not a record page drops the carried bytes, so they never join an unrelated
    // page.
    if (std::memcmp(page.data(), "RCRD", 4) != 0) {
      carried.clear();
      continue;
    }
    const uint64_t carry = carried.size();
    // The joined buffer holds this page's 64-byte header first, so the walk reads this page's LSN
    // fields. Then come the carried tail of the unfinished record and this page's records, which
    // makes the carried record the first one at offset 64.
    if (carry > 0 && carry < kLogPageSize) {
      joined.assign(page.begin(), page.begin() + kPageDataStart);
      joined.insert(joined.end(), carried.begin(), carried.end());
      joined.insert(joined.end(), page.begin() + kPageDataStart, page.end());
      WalkRecordBuffer(joined, index, carry, out);
    } else {
      WalkRecordBuffer(page, index, 0, out);
    }
    carried.clear();
    const uint64_t last_lsn = Le64(page, ntfs_log_page::kLastLsn),
                   last_end_lsn = Le64(page, ntfs_log_page::kLastEndLsn);
    const uint16_t next = Le16(page, ntfs_log_page::kNextRecordOffset);
    // The bytes from the next-record offset to the page end are carried when the record starting
    // there has the page's last LSN. Example: next 3896 carries 200 bytes into the following page.
    if (last_lsn > last_end_lsn && next > 0 && next <= kLogPageSize - 1 &&
        Le64(page, next) == last_lsn && next + size_t{8} <= kLogPageSize)
      carried.assign(page.begin() + next, page.end());
  }
  return out;
}

void OrderLogRecords(std::vector<LogRecordCopy>& records, uint32_t clusterBytes) {
  // The stable sort keeps copies with equal LSNs in file order, and only the first copy of each
  // LSN is examined. A repeat is dropped even when that first copy then fails the length checks.
  std::stable_sort(records.begin(), records.end(),
                   [](const LogRecordCopy& a, const LogRecordCopy& b) { return a.lsn < b.lsn; });
  std::vector<LogRecordCopy> kept;
  kept.reserve(records.size());
  bool have_last = false;
  uint64_t last_lsn = 0;
  const uint64_t bits_per_cluster = uint64_t{clusterBytes} * 8;
  for (LogRecordCopy& rec : records) {
    if (have_last && rec.lsn == last_lsn) continue;
    have_last = true;
    last_lsn = rec.lsn;
    const uint64_t size = rec.bytes.size();
    // Copies are dropped when they are shorter than the header, longer than two pages, or shorter
    // than their own client length plus 48.
    if (size < kHeaderBytes || size > 2 * kLogPageSize || size < uint64_t{rec.ClientLength()} + 48)
      continue;
    // A back link above the ceiling is zeroed and the record is kept, so later link-following
    // finds no link.
    if (rec.PreviousLsn() > kLsnCeiling) PutLe64(rec.bytes, ntfs_log_record::kClientPreviousLsn, 0);
    if (rec.UndoNextLsn() > kLsnCeiling) PutLe64(rec.bytes, ntfs_log_record::kClientUndoNextLsn, 0);
    const uint64_t limit = uint64_t{rec.ClientLength()} + 48;
    // A part that runs past the client data gets length zero, which makes RedoData or UndoData
    // return empty.
    if (kLogClientOffset + rec.RedoOffset() + rec.RedoLength() > limit)
      PutLe16(rec.bytes, ntfs_log_record::kRedoLength, 0);
    if (kLogClientOffset + rec.UndoOffset() + rec.UndoLength() > limit)
      PutLe16(rec.bytes, ntfs_log_record::kUndoLength, 0);

    // A cluster-bitmap change that runs on into the next bitmap cluster was logged as two
    // records; the later one takes over the whole range.
    if (!kept.empty() && bits_per_cluster > 0) {
      const LogRecordCopy& prev = kept.back();
      const uint16_t op = rec.RedoOp();
      const auto a = prev.RedoData(), b = rec.RedoData();
      // The earlier record's redo data holds its first bit at offset 0 and its bit count at offset
      // 4. The later record must use the same op, start at bit 0 and target a later bitmap
      // cluster.
      if ((op == 21 || op == 22) && prev.RedoOp() == op && a.size() >= 8 && b.size() >= 8 &&
          Le32(b, 0) == 0 && prev.TargetVcn() < rec.TargetVcn()) {
        const uint64_t end_bit = uint64_t{Le32(a, 0)} + Le32(a, 4);
        const uint64_t span_bits = uint64_t{rec.TargetVcn() - prev.TargetVcn()} * bits_per_cluster;
        // Example with 4096-byte clusters (32768 bits each): the earlier record has VCN 10, first
        // bit 32000 and 768 bits, so its end bit is 32768. The later record has VCN 11, bit 0 and
        // 100 bits, so its span is 32768 bits and the two match. The result is first bit 32000,
        // 868 bits, VCN 10.
        if (end_bit % bits_per_cluster == 0 && end_bit == span_bits) {
          const uint64_t data = kLogClientOffset + rec.RedoOffset();
          const uint64_t count = uint64_t{Le32(a, 4)} + Le32(b, 4);
          PutLe32(rec.bytes, data, Le32(a, 0));
          PutLe32(rec.bytes, data + 4,
                  static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)));
          PutLe32(rec.bytes, ntfs_log_record::kTargetVcn, prev.TargetVcn());
          PutLe32(rec.bytes, ntfs_log_record::kTargetLcn, prev.TargetLcn());
          // The merged copy replaces the earlier one and keeps the later record's LSN and
          // position.
          kept.back() = std::move(rec);
          continue;
        }
      }
    }
    kept.push_back(std::move(rec));
  }
  records = std::move(kept);
}

}  // namespace salvor
