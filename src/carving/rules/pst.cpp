#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint64_t kMaxSize = uint64_t{1} << 40;
// The file-end field of the header's root structure, by format version.
constexpr size_t kUnicodeEnd = 0xB8;  // 64-bit, versions 23 and later
constexpr size_t kAnsiEnd = 0xA8;     // 32-bit, versions 14 and 15

}  // namespace

// A personal folders file: its header records where the file ends.
uint32_t Pst(CarvedHit& hit, const HitData& data) {
  std::span<const uint8_t> b;
  const uint32_t read = ViewAt(hit, data, 0, 512, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  if (!BytesAre(b, 0, "!BDN") || !BytesAre(b, 8, "SM")) return kHitRejected;
  const uint32_t version = Le16(b, 10);
  uint64_t end = 0;
  if (version >= 23)
    end = Le64(b, kUnicodeEnd);
  else if (version == 14 || version == 15)
    end = Le32(b, kAnsiEnd);
  if (end < 512 || end > kMaxSize) return kHitRejected;
  hit.size = end;
  return kHitSized;
}

}  // namespace salvor::size_rules
