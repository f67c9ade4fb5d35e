#include <array>
#include <string_view>

#include "carving/rules/media_fields.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// Scratch word: 0 before the "DATA" chunk, then 1 + the chunks after it.
constexpr size_t kAfterData = 0;

constexpr uint32_t kChunkHeader = 8;

bool IsKnownChunk(std::span<const uint8_t> id) {
  for (std::string_view known : {".RMF", "PROP", "CONT", "MDPR", "DATA", "INDX"})
    if (media::BytesAre(id, 0, known)) return true;
  return false;
}

}  // namespace

// RealMedia: a chain of {id, size u32 BE} chunks; the file is the chunks up to the first
// unknown one, and must hold at least one chunk after its data.
uint32_t RealMedia(CarvedHit& hit, const HitData& data) {
  using namespace media;
  uint32_t& afterData = hit.scratch[kAfterData];
  std::array<uint8_t, kChunkHeader> b{};
  for (;;) {
    const uint32_t read = ReadAt(hit, data, hit.read_offset, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    const uint32_t size = Be32(b, 4);
    // A chunk shorter than its own header cannot be walked past.
    if (size < kChunkHeader || !IsKnownChunk(b)) break;
    if (BytesAre(b, 0, "DATA"))
      afterData = 1;
    else if (afterData != 0)
      CountUp(afterData);
    hit.read_offset += size;
  }
  if (afterData < 2) return kHitRejected;
  hit.size = hit.read_offset;
  return kHitSized;
}

}  // namespace salvor::size_rules
