// Decoding mapping pairs into runs and placing them on the device.
#include "fs/ntfs/run_list.h"

namespace salvor {

bool DecodeRunList(std::span<const uint8_t> bytes, RunList& runs) {
  const size_t before = runs.size();
  size_t p = 0;
  while (p < bytes.size()) {
    const uint8_t header = bytes[p];
    if (header == 0) break;
    size_t length_bytes = header & 0x0F;
    if (length_bytes > 8) length_bytes = 8;
    size_t offset_bytes = header >> 4;
    if (header >= 0x90) offset_bytes = 8;
    if (1 + length_bytes + offset_bytes > bytes.size() - p) break;  // cut-off pair
    const uint64_t clusters = LeUint(bytes, p + 1, length_bytes);
    Run run;
    run.clusters = clusters & 0xFFFFFFFFu;
    if (offset_bytes == 0) {
      run.rel_lcn = kSparseMarker;
    } else {
      uint64_t raw = LeUint(bytes, p + 1 + length_bytes, offset_bytes);
      // Sign-extend from the field's last byte.
      if (offset_bytes < 8 && (raw >> (8 * offset_bytes - 1)) & 1)
        raw |= ~uint64_t{0} << (8 * offset_bytes);
      run.rel_lcn = static_cast<int64_t>(raw);
    }
    runs.push_back(run);
    p += 1 + length_bytes + offset_bytes;
  }
  return runs.size() > before;
}

void RunsToLba(RunList& runs, const PartInfo& part) {
  const uint64_t spc = NtfsSectorsPerCluster(part);
  int64_t lcn = 0;
  bool lcn_valid = true;
  for (Run& run : runs) {
    run.sectors = run.clusters * spc;
    if (run.IsHole()) {
      // A hole has no place on the disk; the next run still counts from the last real one.
      run.start_lba = kSparseLba;
      continue;
    }
    if (lcn_valid && __builtin_add_overflow(lcn, run.rel_lcn, &lcn)) lcn_valid = false;
    if (!lcn_valid || lcn < 0 || spc == 0 || static_cast<uint64_t>(lcn) >= kSparseLba / spc ||
        IsSparseLba(part.start_lba)) {
      run.start_lba = kSparseLba;
      continue;
    }
    const uint64_t lba = part.start_lba + static_cast<uint64_t>(lcn) * spc;
    run.start_lba = IsSparseLba(lba) ? kSparseLba : lba;
  }
}

bool DecodeRunsToLba(std::span<const uint8_t> bytes, const PartInfo& part, RunList& runs) {
  runs.clear();
  if (!DecodeRunList(bytes, runs)) return false;
  RunsToLba(runs, part);
  return true;
}

namespace {

// Bytes needed for `v` read back as a signed value; 0 needs one.
size_t SignedWidth(int64_t v) {
  size_t n = 1;
  while (n < 8) {
    const int64_t lo = -(int64_t{1} << (8 * n - 1)), hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) break;
    ++n;
  }
  return n;
}

}  // namespace

std::optional<std::vector<uint8_t>> SingleRunPairs(uint32_t spc, uint64_t base, uint64_t lba,
                                                   uint64_t size) {
  if (spc == 0 || lba < base || (lba - base) % spc != 0 || size == 0) return std::nullopt;
  const uint64_t cluster = (lba - base) / spc;
  const uint64_t cluster_bytes = uint64_t{spc} * 512;
  const uint64_t clusters = size / cluster_bytes + (size % cluster_bytes != 0);
  if (cluster > static_cast<uint64_t>(INT64_MAX) || clusters > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  // The length is read unsigned, but stays in the same signed form for other readers.
  const size_t len_bytes = SignedWidth(static_cast<int64_t>(clusters));
  const size_t lcn_bytes = SignedWidth(static_cast<int64_t>(cluster));
  const size_t used = 1 + len_bytes + lcn_bytes;
  if (used > 15) return std::nullopt;
  std::vector<uint8_t> pairs(used > 7 ? 16 : 8, 0);
  pairs[0] = static_cast<uint8_t>(lcn_bytes << 4 | len_bytes);
  for (size_t i = 0; i < len_bytes; ++i) pairs[1 + i] = static_cast<uint8_t>(clusters >> (8 * i));
  for (size_t i = 0; i < lcn_bytes; ++i)
    pairs[1 + len_bytes + i] = static_cast<uint8_t>(cluster >> (8 * i));
  return pairs;
}

}  // namespace salvor
