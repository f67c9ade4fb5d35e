// What the size-rule tests share: a disk in memory with a file between filler, and a hit
// run as the scan runs it, first on its own buffer and then on the window it asks for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "carving/size_rules.h"
#include "support/test_support.h"

namespace salvor::rule_harness {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSector = 512;
constexpr uint64_t kScanBlock = 16384;  // sectors of a scan buffer
constexpr uint64_t kWindowBlocks = 6;

enum class Filler { kZeros, kOnes, kNoise };

inline Bytes FillerBytes(Filler filler, size_t size, uint32_t seed = 7) {
  Bytes b(size, filler == Filler::kOnes ? 0xFF : 0x00);
  if (filler == Filler::kNoise) {
    std::mt19937 gen(seed);
    for (uint8_t& x : b) x = static_cast<uint8_t>(gen());
  }
  return b;
}

// A disk in memory: `lead` sectors of filler, the file, then `tail` bytes of filler.
inline Bytes DiskWith(const Bytes& file, uint64_t lead, Filler filler, size_t tail) {
  Bytes disk = FillerBytes(filler, lead * kSector, 3);
  disk.insert(disk.end(), file.begin(), file.end());
  const Bytes after = FillerBytes(filler, tail, 11);
  disk.insert(disk.end(), after.begin(), after.end());
  disk.resize((disk.size() + kSector - 1) / kSector * kSector, 0);
  return disk;
}

struct Outcome {
  uint32_t first_status = 0;
  uint32_t status = 0;
  CarvedHit hit;
  int runs = 0;
};

// Runs a hit's rule as the scan does: first on the buffer holding the hit, then, while it
// waits, on a window of at most six consecutive buffers that holds the range it asked for.
// A hit that would wait for data the disk does not have stays deferred.
inline Outcome Carve(const Bytes& disk, uint64_t lba, uint32_t code,
                     uint64_t blockSectors = kScanBlock) {
  const uint64_t diskSectors = disk.size() / kSector;
  auto buffers = [&](uint64_t firstBlock, uint64_t count) {
    const uint64_t first = firstBlock * blockSectors;
    const uint64_t end = std::min(diskSectors, first + count * blockSectors);
    return HitData{disk.data() + first * kSector, (end - first) * kSector, first};
  };
  Outcome out;
  out.hit.type_code = code;
  out.hit.lba = lba;
  out.first_status = out.status = RunSizeRule(out.hit, buffers(lba / blockSectors, 1));
  out.runs = 1;
  while (out.status == kHitDeferred && out.runs < 100000) {
    const CarvedHit before = out.hit;
    const uint64_t firstBlock = out.hit.need_first_lba / blockSectors;
    const uint64_t lastBlock = out.hit.need_last_lba / blockSectors;
    if (out.hit.need_last_lba < out.hit.need_first_lba || lastBlock - firstBlock >= kWindowBlocks ||
        out.hit.need_last_lba >= diskSectors)
      break;
    out.status = RunSizeRule(out.hit, buffers(firstBlock, lastBlock - firstBlock + 1));
    ++out.runs;
    if (out.status == kHitDeferred && out.hit.read_offset == before.read_offset &&
        out.hit.read_length == before.read_length &&
        out.hit.need_first_lba == before.need_first_lba)
      break;  // asked for the same again: it can only wait
  }
  return out;
}

inline std::optional<Bytes> Sample(const std::string& name) {
  const auto dir = test::CorpusDir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "samples" / name, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace salvor::rule_harness
