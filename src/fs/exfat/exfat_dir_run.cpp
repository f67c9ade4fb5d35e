// Summaries and the size rule of exFAT directory runs found by the scan.
#include "fs/exfat/exfat_dir_run.h"

#include <algorithm>

#include "carving/catalogue.h"
#include "fs/exfat/exfat_entries.h"
#include "fs/exfat/exfat_types.h"

namespace salvor {

using namespace exfat;

namespace {

// Runs are read in 4096-byte steps: this is the first read's length, and each further read adds
// this much.
constexpr uint32_t kRunStep = 4096;
// Directories end at 256 MiB; a run never grows past that.
constexpr uint32_t kMaxRunBytes = static_cast<uint32_t>(kMaxDirBytes);
// Probe caps: a deleted entry set is probed only while fewer than 8 probes are held, any other
// file only while fewer than 18; directories are limited by kMaxProbes alone.
constexpr uint32_t kDeletedProbeLimit = 8;
constexpr uint32_t kFileProbeLimit = 18;

// Little-endian stores, the byte order that Le32 and Le64 read back in DecodeExfatDirSummary.
void Put32(std::span<uint8_t> out, size_t off, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::span<uint8_t> out, size_t off, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) out[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// 512 x 2^k for k = 0..14.
bool IsDirSizeStep(uint64_t size) {
  // s runs 512, 1024 and so on up to 8 MiB (512 << 14); a directory of 3072 bytes matches none.
  for (uint64_t s = 512; s <= (uint64_t{512} << 14); s <<= 1)
    if (size == s) return true;
  return false;
}

void AddProbe(ExfatDirSummary& s, uint8_t code, const ExfatEntrySet& set) {
  // Probes past kMaxProbes are dropped silently, and the set's size is cut to 32 bits.
  if (s.probe_count >= ExfatDirSummary::kMaxProbes) return;
  s.probes[s.probe_count++] = {code, set.first_cluster, static_cast<uint32_t>(set.size),
                               set.created};
}

}  // namespace

bool IsExfatProbeType(uint32_t typeCode) {
  return std::find(kExfatProbeTypes.begin(), kExfatProbeTypes.end(), typeCode) !=
         kExfatProbeTypes.end();
}

void EncodeExfatDirSummary(const ExfatDirSummary& s,
                           std::span<uint8_t, ExfatDirSummary::kBytes> out) {
  // Layout: shape at 0, lba (u64) at 4, then six u32 fields up to byte 35; probe i at 36 + 13i as
  // its code byte followed by first cluster, size and created; the count at 348.
  std::fill(out.begin(), out.end(), 0);
  Put32(out, 0, s.shape);
  Put64(out, 4, s.lba);
  Put32(out, 12, s.sectors);
  Put32(out, 16, s.earliest_created);
  Put32(out, 20, s.lowest_cluster);
  Put32(out, 24, s.highest_cluster);
  Put32(out, 28, s.smallest_dir_size);
  Put32(out, 32, s.smallest_dir_count);
  const uint32_t count = std::min<uint32_t>(s.probe_count, ExfatDirSummary::kMaxProbes);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t off = 36 + size_t{i} * 13;
    out[off] = s.probes[i].type_code;
    Put32(out, off + 1, s.probes[i].first_cluster);
    Put32(out, off + 5, s.probes[i].size);
    Put32(out, off + 9, s.probes[i].created);
  }
  Put32(out, 348, count);
}

std::optional<ExfatDirSummary> DecodeExfatDirSummary(std::span<const uint8_t> b) {
  if (b.size() < ExfatDirSummary::kBytes) return std::nullopt;
  ExfatDirSummary s;
  s.shape = Le32(b, 0);
  s.lba = Le64(b, 4);
  s.sectors = Le32(b, 12);
  s.earliest_created = Le32(b, 16);
  s.lowest_cluster = Le32(b, 20);
  s.highest_cluster = Le32(b, 24);
  s.smallest_dir_size = Le32(b, 28);
  s.smallest_dir_count = Le32(b, 32);
  s.probe_count = Le32(b, 348);
  // A stored count above kMaxProbes makes the whole summary invalid rather than being cut down as
  // the encoder does.
  if (s.probe_count > ExfatDirSummary::kMaxProbes) return std::nullopt;
  for (uint32_t i = 0; i < s.probe_count; ++i) {
    const size_t off = 36 + size_t{i} * 13;
    s.probes[i] = {b[off], Le32(b, off + 1), Le32(b, off + 5), Le32(b, off + 9)};
  }
  return s;
}

ExfatDirSummary SummarizeExfatDirRun(std::span<const uint8_t> bytes, uint64_t lba,
                                     const ExfatNameTypeFn& typeOfName) {
  ExfatDirSummary s;
  s.lba = lba;
  const uint8_t t0 = TypeAt(bytes, 0), t1 = TypeAt(bytes, 1), t2 = TypeAt(bytes, 2);
  if (bytes.size() >= 3 * kEntrySize) {
    // Shape 1 is a run that opens like a root directory (label, bitmap, up-case); shape 2 is one
    // that opens with a file entry set; any other run keeps shape 0.
    if (IsLabelType(t0) && t1 == kBitmap && t2 == kUpcase)
      s.shape = 1;
    else if (IsFileType(t0) && IsStreamType(t1) && IsNameType(t2))
      s.shape = 2;
  }
  const size_t walked =
      WalkExfatEntrySets(bytes, ExfatWalkMode::kRun, [&](const ExfatEntrySet& set) {
        if (set.created != 0 && (s.earliest_created == 0 || set.created < s.earliest_created))
          s.earliest_created = set.created;
        if (s.lowest_cluster == 0 || set.first_cluster < s.lowest_cluster)
          s.lowest_cluster = set.first_cluster;
        s.highest_cluster = std::max(s.highest_cluster, set.first_cluster);
        const uint32_t size = static_cast<uint32_t>(set.size);
        if (set.directory) {
          // A directory whose size is not a power-of-two step from 512 bytes is skipped entirely:
          // it is not counted and not probed.
          if (!IsDirSizeStep(size)) return true;
          // Tracks the smallest directory size and how many share it: sizes 4096, 2048, 2048 give
          // 2048 with a count of 2.
          if (s.smallest_dir_size == 0 || size < s.smallest_dir_size) {
            s.smallest_dir_size = size;
            s.smallest_dir_count = 1;
          } else if (size == s.smallest_dir_size) {
            ++s.smallest_dir_count;
          }
          AddProbe(s, kExfatDirProbeCode, set);
          return true;
        }
        if ((set.deleted && s.probe_count >= kDeletedProbeLimit) ||
            s.probe_count >= kFileProbeLimit)
          return true;
        // A caller-supplied typeOfName takes precedence over TypeCodeFromName; only codes listed
        // in kExfatProbeTypes become probes.
        const uint32_t code = typeOfName ? typeOfName(set.name) : TypeCodeFromName(set.name);
        if (IsExfatProbeType(code)) AddProbe(s, static_cast<uint8_t>(code), set);
        return true;
      });
  // The walked entries are rounded up to whole sectors, so a run of 17 entries with 16 per sector
  // covers 2 sectors.
  s.sectors = static_cast<uint32_t>((walked + kEntriesPerSector - 1) / kEntriesPerSector);
  return s;
}

int ExfatDirRunSize(uint64_t hitLba, uint32_t& readLength, const HitByteReader& read,
                    ExfatDirSummary& summary, const ExfatNameTypeFn& typeOfName) {
  if (readLength == 0) readLength = kRunStep;
  std::vector<uint8_t> bytes;
  for (;;) {
    // `bytes` keeps the previous read, so the reader need only add what follows it.
    const int status = read(readLength, bytes);
    if (status != kHitBytesCopied) return status;
    // The reader may return more than was asked for; anything past readLength is cut, so the
    // summary covers only the requested length.
    if (bytes.size() > readLength) bytes.resize(readLength);
    if (bytes.size() < 512) break;
    // Only the last whole sector of the read is tested: with 4096 bytes these are bytes 3584 to
    // 4095, and if they are all entries with the final slot in use, the next read asks for 8192.
    const std::span<const uint8_t> tail(bytes.data() + (bytes.size() / 512 - 1) * 512, 512);
    const bool goesOn = IsExfatDirEntries(0, tail) && TypeAt(tail, kEntriesPerSector - 1) != 0;
    // Stops once another step would pass 256 MiB, so readLength, which the caller gets back, never
    // exceeds kMaxRunBytes.
    if (!goesOn || readLength > kMaxRunBytes - kRunStep) break;
    readLength += kRunStep;
  }
  summary = SummarizeExfatDirRun(bytes, hitLba, typeOfName);
  return kHitSizeKnown;
}

}  // namespace salvor
