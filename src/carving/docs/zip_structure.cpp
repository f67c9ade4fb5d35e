// Whether a ZIP archive's records run from its first byte to the end of its central
// directory within the data.
#include <algorithm>

#include "base/le_bytes.h"
#include "carving/docs/document_text.h"

namespace salvor::docs {

namespace {

constexpr uint64_t kFarBeyond = 0x10000000;
constexpr uint16_t kHasDescriptor = 0x0008;

bool IsRecord(Bytes b, uint64_t at, uint8_t c, uint8_t d) {
  return at + 4 <= b.size() && b[at] == 'P' && b[at + 1] == 'K' && b[at + 2] == c && b[at + 3] == d;
}

// The next local header, central-directory record or data descriptor after data whose
// size the local header did not state.
uint64_t NextRecord(Bytes b, uint64_t from) {
  for (uint64_t at = from; at + 4 <= b.size(); ++at) {
    if (b[at] != 'P' || b[at + 1] != 'K') continue;
    const uint8_t c = b[at + 2], d = b[at + 3];
    if ((c == 3 && d == 4) || (c == 1 && d == 2) || (c == 7 && d == 8) || (c == 5 && d == 6) ||
        (c == 6 && d == 6))
      return at;
  }
  return b.size();
}

// A ZIP64 local header keeps its sizes in an extra field: the unpacked size, then the
// packed one, each only when the header's own field is all ones.
uint64_t PackedSize(Bytes b, uint64_t pos) {
  const uint32_t packed = Le32(b, pos + 18);
  if (packed != 0xFFFFFFFF) return packed;
  const uint64_t extra_at = pos + 30 + Le16(b, pos + 26);
  const uint64_t extra_end = std::min<uint64_t>(extra_at + Le16(b, pos + 28), b.size());
  for (uint64_t at = extra_at; at + 4 <= extra_end;) {
    const uint16_t id = Le16(b, at);
    const uint64_t size = Le16(b, at + 2);
    if (id == 1) {
      const uint64_t field = at + 4 + (Le32(b, pos + 22) == 0xFFFFFFFF ? 8 : 0);
      if (field + 8 <= at + 4 + size && field + 8 <= b.size()) return Le64(b, field);
      break;
    }
    at += 4 + size;
  }
  return packed;
}

}  // namespace

int CheckZipStructure(Bytes b) {
  if (b.empty()) return kZipInvalid;
  if (b.size() < 512) return kZipIncomplete;
  uint64_t pos = 0;
  while (pos < b.size()) {
    const uint64_t left = b.size() - pos;
    uint64_t skip = 0;
    if (IsRecord(b, pos, 3, 4) && left > 30) {
      const uint64_t header = 30ull + Le16(b, pos + 26) + Le16(b, pos + 28);
      const uint64_t packed = PackedSize(b, pos);
      if ((Le16(b, pos + 6) & kHasDescriptor) && packed == 0) {
        // Streamed: the sizes follow the data, so the walk goes on at the next record.
        if (pos + header >= b.size()) return kZipIncomplete;
        skip = NextRecord(b, pos + header) - pos;
      } else {
        skip = header + packed;
      }
    } else if (IsRecord(b, pos, 7, 8)) {
      skip = NextRecord(b, pos + 4) - pos;
    } else if (IsRecord(b, pos, 1, 2) && left > 34) {
      skip = 46ull + Le16(b, pos + 28) + Le16(b, pos + 30) + Le16(b, pos + 32);
    } else if (IsRecord(b, pos, 6, 6) && left >= 56) {
      skip = 12 + Le64(b, pos + 4);  // the ZIP64 end record, then its locator
      if (skip < 56) return kZipInvalid;
    } else if (IsRecord(b, pos, 6, 7) && left >= 20) {
      skip = 20;
    } else {
      return IsRecord(b, pos, 5, 6) && left >= 22 ? kZipComplete : kZipInvalid;
    }
    if (skip == 0) return kZipInvalid;
    if (skip > UINT64_MAX - pos) return kZipInvalid;
    pos += skip;
  }
  return pos - b.size() > kFarBeyond ? kZipInvalid : kZipIncomplete;
}

}  // namespace salvor::docs
