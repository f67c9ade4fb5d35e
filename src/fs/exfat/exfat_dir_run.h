// exFAT directory data found by the sector scan (hits of code 231): its size rule and the
// fixed-size summary kept with the hit, from which lost volumes are rebuilt later.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace salvor {

// A subdirectory probe carries this code; files carry their type code.
inline constexpr uint8_t kExfatDirProbeCode = 231;
// The file types whose carved size equals the file's size, in probing order:
// jpg, bmp, docx, xlsx, pptx, zip, rar, wav, mkv, chm.
inline constexpr std::array<uint8_t, 10> kExfatProbeTypes{46, 48, 37, 38, 89, 61, 62, 53, 86, 39};
bool IsExfatProbeType(uint32_t typeCode);

struct ExfatProbe {
  uint8_t type_code = 0;
  uint32_t first_cluster = 0;
  uint32_t size = 0;  // low 32 bits
  uint32_t created = 0;

  bool operator==(const ExfatProbe&) const = default;
};

// The annotation of a code-231 hit; stored as 352 bytes (EncodeExfatDirSummary).
struct ExfatDirSummary {
  static constexpr size_t kBytes = 352;
  static constexpr size_t kMaxProbes = 24;

  uint32_t shape = 0;  // 0 other, 1 root-directory start, 2 entry-set start
  uint64_t lba = 0;
  uint32_t sectors = 0;
  uint32_t earliest_created = 0;
  uint32_t lowest_cluster = 0;
  uint32_t highest_cluster = 0;
  uint32_t smallest_dir_size = 0;
  uint32_t smallest_dir_count = 0;
  std::array<ExfatProbe, kMaxProbes> probes{};
  uint32_t probe_count = 0;

  bool operator==(const ExfatDirSummary&) const = default;
};

void EncodeExfatDirSummary(const ExfatDirSummary& summary,
                           std::span<uint8_t, ExfatDirSummary::kBytes> out);
// nullopt when fewer than 352 bytes are given or the probe count exceeds 24.
std::optional<ExfatDirSummary> DecodeExfatDirSummary(std::span<const uint8_t> bytes);

// The summary of directory bytes found at `lba`; `typeOfName` gives a file name's type
// code (the catalogue's TypeCodeFromName when empty).
using ExfatNameTypeFn = std::function<uint32_t(std::u16string_view name)>;
ExfatDirSummary SummarizeExfatDirRun(std::span<const uint8_t> bytes, uint64_t lba,
                                     const ExfatNameTypeFn& typeOfName = {});

// Statuses of the size rule, as the hit reader and the rule answer them.
inline constexpr int kHitBytesCopied = 1;
inline constexpr int kHitBytesDeferred = 3;
inline constexpr int kHitSizeKnown = 5;
inline constexpr int kHitBytesInvalid = 6;

// Reads `length` bytes from the hit's first byte into `out`; returns kHitBytesCopied or
// the status to give up with (kHitBytesDeferred, kHitBytesInvalid). `out` holds what the
// previous call of the same measurement read (a shorter start of the run), so a reader may
// copy only the bytes after it.
using HitByteReader = std::function<int(uint32_t length, std::vector<uint8_t>& out)>;

// The size rule for code 231: reads the run in steps of 4096 bytes while its last sector
// still holds entries, then summarises it. `readLength` is the hit's read length (0: start
// at 4096) and is left at the last length read. Returns kHitSizeKnown with `summary`
// filled, or the reader's status.
int ExfatDirRunSize(uint64_t hitLba, uint32_t& readLength, const HitByteReader& read,
                    ExfatDirSummary& summary, const ExfatNameTypeFn& typeOfName = {});

}  // namespace salvor
