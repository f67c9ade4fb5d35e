#include "carving/rules/tar.h"

#include <algorithm>

#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint64_t kBlock = 512;
// Writers pad an archive with zeros to a whole record of twenty blocks.
constexpr uint64_t kRecord = 20 * kBlock;
constexpr uint64_t kMaxSize = uint64_t{1} << 40;

// Parses `width` bytes of octal digits, allowing leading spaces and a NUL or space end.
std::optional<uint64_t> Octal(std::span<const uint8_t> field) {
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  uint64_t value = 0;
  bool digits = false;
  for (; i < field.size(); ++i) {
    const uint8_t c = field[i];
    if (c == 0 || c == ' ') break;
    if (c < '0' || c > '7' || value > (UINT64_MAX >> 3)) return std::nullopt;
    value = (value << 3) | (c - '0');
    digits = true;
  }
  for (; i < field.size(); ++i) {
    if (field[i] != 0 && field[i] != ' ') return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return value;
}

bool AllZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// Scratch words.
constexpr size_t kZeroBlocks = 0;  // end-of-archive blocks seen so far
constexpr size_t kEndLow = 1;      // where the archive proper ends, once known
constexpr size_t kEndHigh = 2;

}  // namespace

bool IsTarHeader(std::span<const uint8_t> block) {
  if (block.size() < kBlock || !BytesAre(block, 257, "ustar")) return false;
  if (block[262] != 0 && block[262] != ' ') return false;
  const std::optional<uint64_t> stored = Octal(block.subspan(148, 8));
  if (!stored) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
  return sum == *stored;
}

std::optional<uint64_t> TarMemberSize(std::span<const uint8_t> block) {
  const std::span<const uint8_t> field = block.subspan(124, 12);
  if (field[0] & 0x80) {
    // Base-256: the remaining bits, big-endian; sizes past 2^40 are not believed.
    if (field[0] != 0x80 || !AllZero(field.subspan(1, 4))) return std::nullopt;
    return BeUint(field, 5, 7);
  }
  return Octal(field);
}

// Walks the member headers to the two zero blocks that end the archive, then takes the
// zero padding up to the end of the record.
uint32_t Tar(CarvedHit& hit, const HitData& data) {
  uint64_t pos = hit.read_offset;
  if (hit.scratch[kEndLow] == 0 && hit.scratch[kEndHigh] == 0) {
    for (;;) {
      if (pos > kMaxSize) return kHitRejected;
      std::span<const uint8_t> b;
      const uint32_t read = ViewAt(hit, data, pos, kBlock, b);
      if (read != kHitBytesRead) return StatusOfRead(read);
      if (AllZero(b)) {
        pos += kBlock;
        hit.read_offset = pos;
        if (++hit.scratch[kZeroBlocks] == 2) break;
        continue;
      }
      if (hit.scratch[kZeroBlocks] != 0 || !IsTarHeader(b)) {
        // Damaged or overwritten past here: what was walked is the archive.
        if (pos == 0) return kHitRejected;
        hit.size = pos;
        return kHitSized;
      }
      const std::optional<uint64_t> member = TarMemberSize(b);
      if (!member || *member > kMaxSize) return kHitRejected;
      pos += kBlock + (*member + kBlock - 1) / kBlock * kBlock;
      hit.read_offset = pos;
    }
    hit.scratch[kEndLow] = static_cast<uint32_t>(pos);
    hit.scratch[kEndHigh] = static_cast<uint32_t>(pos >> 32);
    hit.read_offset = pos;
  }
  const uint64_t end = uint64_t{hit.scratch[kEndLow]} | (uint64_t{hit.scratch[kEndHigh]} << 32);
  const uint64_t record_end = (end + kRecord - 1) / kRecord * kRecord;
  // The padding is taken block by block, so that no read is wider than one block.
  for (pos = hit.read_offset; pos < record_end; pos += kBlock) {
    std::span<const uint8_t> b;
    const uint32_t read = ViewAt(hit, data, pos, kBlock, b);
    if (read == kHitBytesNotYet) return kHitDeferred;
    if (read != kHitBytesRead || !AllZero(b)) {
      hit.size = end;
      return kHitSized;
    }
  }
  hit.size = record_end;
  return kHitSized;
}

}  // namespace salvor::size_rules
