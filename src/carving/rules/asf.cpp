/*
 * Sizes an ASF hit by walking its top-level objects. Each step reads a 24-byte header at
 * hit.read_offset, matches its first 16 bytes against a table of 30 object GUIDs, and moves on by
 * the stored size. The offset and the object count live in the hit, so any read status other than
 * kHitBytesRead is returned with that progress kept, and a later call continues from it. The walk
 * ends at an unknown GUID, a size under 24, or a step CanAdvance refuses. The hit is then sized to
 * the offset reached, provided at least two objects were counted.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "base/le_bytes.h"
#include "carving/rules/media_fields.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// Scratch word.
constexpr size_t kObjectCount = 0;

// The 16 GUID bytes are followed by a little-endian u64 at offset 16; this size includes the
// header itself.
constexpr uint32_t kObjectHeader = 24;  // GUID, size u64

using Guid = std::array<uint8_t, 16>;

// Accepts digits and uppercase A..F, the form every table entry uses.
constexpr uint8_t HexValue(char c) {
  return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10);
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in the byte order ASF stores it: the first three
// groups little-endian, the last two as written.
constexpr Guid StoredGuid(std::string_view text) {
  Guid g{};
  // For each stored byte, the text position of its two hex digits. Byte 0 comes from text[6..7]
  // and byte 3 from text[0..1], which reverses the first group. From byte 8 on, the text order is
  // followed, skipping the dash at 23.
  constexpr std::array<size_t, 16> kDigitAt{6,  4,  2,  0,  11, 9,  16, 14,
                                            19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; ++i)
    g[i] = static_cast<uint8_t>(HexValue(text[kDigitAt[i]]) << 4 | HexValue(text[kDigitAt[i] + 1]));
  return g;
}

// The top-level objects an ASF file may hold.
constexpr std::array<Guid, 30> kObjects{
    StoredGuid("B7DC0791-A9B7-11CF-8EE6-00C00C205365"),
    StoredGuid("75B22636-668E-11CF-A6D9-00AA0062CE6C"),
    StoredGuid("8CABDCA1-A947-11CF-8EE4-00C00C205365"),
    StoredGuid("75B22630-668E-11CF-A6D9-00AA0062CE6C"),
    StoredGuid("20FB5700-5B55-11CF-A8FD-00805F5C442B"),
    StoredGuid("75B22633-668E-11CF-A6D9-00AA0062CE6C"),
    StoredGuid("86D15240-311D-11D0-A3A4-00A0C90348F6"),
    StoredGuid("86D15241-311D-11D0-A3A4-00A0C90348F6"),
    StoredGuid("33000890-E5B1-11CF-89F4-00A0C90349CB"),
    StoredGuid("D6E229D3-35DA-11D1-9034-00A0C90349BE"),
    StoredGuid("5FBF03B5-A92E-11CF-8EE3-00C00C205365"),
    StoredGuid("ABD3D211-A9BA-11CF-8EE6-00C00C205365"),
    StoredGuid("1806D474-CADF-4509-A4BA-9AABCB96AAE8"),
    StoredGuid("7BF875CE-468D-11D1-8D82-006097C9A2B2"),
    StoredGuid("D2D0A440-E307-11D2-97F0-00A0C95EA850"),
    StoredGuid("D6E229DC-35DA-11D1-9034-00A0C90349BE"),
    StoredGuid("7C4346A9-EFE0-4BFC-B229-393EDE415C85"),
    StoredGuid("C5F8CBEA-5BAF-4877-8467-AA8C44FA4CCA"),
    StoredGuid("14E6A5CB-C672-4332-8399-A96952065B5A"),
    StoredGuid("26F18B5D-4584-47EC-9F5F-0E651F0452C9"),
    StoredGuid("D9AADE20-7C17-4F9C-BC28-8555DD98E2A2"),
    StoredGuid("D6E229DF-35DA-11D1-9034-00A0C90349BE"),
    StoredGuid("A08649CF-4775-4670-8A16-6E35357566CD"),
    StoredGuid("D4FED15B-88D3-454F-81F0-ED5C45999E24"),
    StoredGuid("2211B3FB-BD23-11D2-B4B7-00A0C955FC6E"),
    StoredGuid("298AE614-2622-4C17-B935-DAE07EE9289C"),
    StoredGuid("2211B3FC-BD23-11D2-B4B7-00A0C955FC6E"),
    StoredGuid("1EFB1A30-0B62-11D0-A39B-00A0C90348F6"),
    StoredGuid("F487CD01-A951-11CF-8EE6-00C00C205365"),
    StoredGuid("9A04F079-9840-4286-AB92-E65BE0885F95"),
};
// Checks the reordering at compile time on one entry: "75B22636" is stored starting 0x36 and
// ending 0x75.
static_assert(kObjects[1][0] == 0x36 && kObjects[1][3] == 0x75 && kObjects[1][8] == 0xA6 &&
              kObjects[1][15] == 0x6C);

bool IsKnownObject(std::span<const uint8_t> b) {
  return std::any_of(kObjects.begin(), kObjects.end(),
                     [&](const Guid& g) { return std::equal(g.begin(), g.end(), b.begin()); });
}

}  // namespace

// ASF (WMV, WMA): a chain of objects {GUID, size u64}; the file is the known objects up
// to the first unknown one, at least two of them.
uint32_t Asf(CarvedHit& hit, const HitData& data) {
  using namespace media;
  uint32_t& count = hit.scratch[kObjectCount];
  std::array<uint8_t, kObjectHeader> b{};
  for (;;) {
    const uint32_t read = ReadAt(hit, data, hit.read_offset, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    const uint64_t size = Le64(b, 16);
    // A size under the header length would never move the walk forward, so it ends the walk like
    // an unknown object.
    if (size < kObjectHeader || !IsKnownObject(b) || !CanAdvance(hit.read_offset, size)) break;
    CountUp(count);
    hit.read_offset += size;
  }
  // A single known object is not enough to accept the hit.
  if (count < 2) return kHitRejected;
  hit.size = hit.read_offset;
  return kHitSized;
}

}  // namespace salvor::size_rules
