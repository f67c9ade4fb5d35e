// Builders of NTFS transaction-log bytes for tests: log records with their NTFS client
// header, index entries, and record pages laid out the way the log writes them (records
// running on into the next page, page headers naming the last record, fix-ups applied).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace salvor::test {

inline void Put(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t width) {
  if (b.size() < off + width) b.resize(off + width, 0);
  for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct LogRecordSpec {
  uint64_t lsn = 0;
  uint64_t previous_lsn = 0;
  uint16_t redo_op = 0;
  uint16_t undo_op = 0;
  std::vector<uint8_t> redo;
  std::vector<uint8_t> undo;
  uint16_t record_offset = 0;
  uint16_t attribute_offset = 0;
  uint16_t cluster_index = 0;
  uint32_t target_vcn = 0;
  uint32_t target_lcn = 0;
};

inline size_t Align8(size_t v) {
  return (v + 7) & ~size_t{7};
}

// The record's bytes: header, NTFS client header, redo and undo data (each 8-aligned).
inline std::vector<uint8_t> LogRecordBytes(const LogRecordSpec& s) {
  const size_t redo_off = 0x28, undo_off = redo_off + Align8(s.redo.size());
  const size_t client = undo_off + Align8(s.undo.size());
  std::vector<uint8_t> b(0x30 + client, 0);
  Put(b, 0x00, s.lsn, 8);
  Put(b, 0x08, s.previous_lsn, 8);
  Put(b, 0x18, client, 4);
  Put(b, 0x20, 1, 4);  // an update record
  Put(b, 0x30, s.redo_op, 2);
  Put(b, 0x32, s.undo_op, 2);
  Put(b, 0x34, redo_off, 2);
  Put(b, 0x36, s.redo.size(), 2);
  Put(b, 0x38, undo_off, 2);
  Put(b, 0x3A, s.undo.size(), 2);
  Put(b, 0x3E, 1, 2);  // LCNs to follow
  Put(b, 0x40, s.record_offset, 2);
  Put(b, 0x42, s.attribute_offset, 2);
  Put(b, 0x44, s.cluster_index, 2);
  Put(b, 0x48, s.target_vcn, 8);
  Put(b, 0x50, s.target_lcn, 8);
  std::copy(s.redo.begin(), s.redo.end(), b.begin() + 0x30 + redo_off);
  std::copy(s.undo.begin(), s.undo.end(), b.begin() + 0x30 + undo_off);
  return b;
}

// An index entry whose key is a $FILE_NAME.
inline std::vector<uint8_t> IndexEntryBytes(uint32_t file, uint32_t parent,
                                            const std::u16string& name, uint64_t size,
                                            bool directory, uint8_t nameSpace = 1) {
  std::vector<uint8_t> b(Align8(82 + 2 * name.size()), 0);
  Put(b, 0, file, 8);
  Put(b, 8, b.size(), 2);
  Put(b, 10, 66 + 2 * name.size(), 2);
  Put(b, 16, parent, 8);
  const uint64_t when = 132'000'000'000'000'000ull;  // a FILETIME in 2019
  Put(b, 24, when, 8);
  Put(b, 32, when + 10'000'000, 8);
  Put(b, 56, (size + 4095) & ~uint64_t{4095}, 8);
  Put(b, 64, size, 8);
  Put(b, 72, directory ? 0x10000000 : 0x20, 4);
  b[80] = static_cast<uint8_t>(name.size());
  b[81] = nameSpace;
  for (size_t i = 0; i < name.size(); ++i) Put(b, 82 + 2 * i, name[i], 2);
  return b;
}

// Record pages holding `records` in order from the first page on: a record starts in the
// next page when fewer than 0x58 bytes remain, and otherwise runs on over the page end.
inline std::vector<uint8_t> LogPages(const std::vector<std::vector<uint8_t>>& records,
                                     bool fixups = true) {
  constexpr size_t kPage = 4096, kData = 64;
  std::vector<uint8_t> log;
  struct PageInfo {
    uint64_t last_lsn = 0, last_end_lsn = 0;
    size_t next_offset = 0;
  };
  std::vector<PageInfo> info;
  size_t at = kData;  // absolute position in `log`
  auto ensure_page = [&](size_t page) {
    while (info.size() <= page) {
      info.emplace_back();
      log.resize(info.size() * kPage, 0);
    }
  };
  ensure_page(0);
  for (const auto& rec : records) {
    if (kPage - at % kPage < 0x58) at = (at / kPage + 1) * kPage + kData;
    const uint64_t lsn = rec.size() >= 8 ? rec[0] | uint64_t{rec[1]} << 8 | uint64_t{rec[2]} << 16 |
                                               uint64_t{rec[3]} << 24
                                         : 0;
    const size_t start_page = at / kPage;
    ensure_page(start_page);
    info[start_page].last_lsn = lsn;
    info[start_page].next_offset = at % kPage;
    for (uint8_t byte : rec) {
      if (at % kPage == 0) at += kData;
      ensure_page(at / kPage);
      log[at++] = byte;
    }
    info[(at - 1) / kPage].last_end_lsn = lsn;
  }
  for (size_t p = 0; p < info.size(); ++p) {
    const size_t base = p * kPage;
    std::copy_n("RCRD", 4, log.begin() + base);
    Put(log, base + 4, 0x28, 2);
    Put(log, base + 6, 9, 2);
    // A page without a record of its own ends where the one before it ends.
    const uint64_t last_end = info[p].last_end_lsn;
    const uint64_t last = info[p].last_lsn ? info[p].last_lsn : last_end;
    Put(log, base + 8, last, 8);
    Put(log, base + 0x18, info[p].next_offset, 2);
    Put(log, base + 0x20, last_end, 8);
    if (!fixups) continue;
    const uint16_t usn = static_cast<uint16_t>(p + 1);
    Put(log, base + 0x28, usn, 2);
    for (size_t s = 0; s < 8; ++s) {
      log[base + 0x2A + 2 * s] = log[base + s * 512 + 510];
      log[base + 0x2B + 2 * s] = log[base + s * 512 + 511];
      Put(log, base + s * 512 + 510, usn, 2);
    }
  }
  return log;
}

}  // namespace salvor::test
