#include <array>

#include "carving/rules/media_fields.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// Scratch words.
constexpr size_t kMoovCount = 0;
constexpr size_t kMdatCount = 1;
constexpr size_t kAtomCount = 2;

constexpr uint32_t kMovCode = 67;

bool IsAsciiAlnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// ISO media (MP4, MOV, 3GP, M4A): the top-level atoms, walked while each is a plausible
// atom. A second index ("moov"), a second sample block ("mdat") or a second file head
// ("ftyp") is the start of another file. An atom that ends before its own header or
// beyond any reachable position ends the walk, so the walk always moves forward.
uint32_t IsoMedia(CarvedHit& hit, const HitData& data) {
  using namespace media;
  auto& s = hit.scratch;
  std::array<uint8_t, 16> b{};
  for (;;) {
    const uint32_t read = ReadAt(hit, data, hit.read_offset, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    uint64_t size = Be32(b, 0);
    uint64_t header = 8;
    if (size == 1) {
      size = Be64(b, 8);
      header = 16;
    }
    if (size < header) break;  // 0: "to the end of the file", which the walk cannot tell
    if (!IsAsciiAlnum(b[4]) || !IsAsciiAlnum(b[5]) || !IsAsciiAlnum(b[6]) || !IsAsciiAlnum(b[7]))
      break;
    const bool moov = BytesAre(b, 4, "moov");
    const bool mdat = BytesAre(b, 4, "mdat");
    if ((moov && s[kMoovCount] != 0) || (mdat && s[kMdatCount] != 0)) break;
    if (BytesAre(b, 4, "ftyp") && s[kAtomCount] != 0) break;
    if (!CanAdvance(hit.read_offset, size)) break;
    if (moov) CountUp(s[kMoovCount]);
    if (mdat) CountUp(s[kMdatCount]);
    CountUp(s[kAtomCount]);
    hit.read_offset += size;
  }
  if (s[kMoovCount] == 0 || s[kMdatCount] == 0) return kHitRejected;
  hit.size = hit.read_offset;
  // The container's brands are not told apart: every ISO media file is stored as a movie.
  // Video items keep their own codes.
  if (hit.type_code >= 67 && hit.type_code <= 72) hit.type_code = kMovCode;
  return kHitSized;
}

}  // namespace salvor::size_rules
