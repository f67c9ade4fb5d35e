#include <algorithm>
#include <vector>

#include "base/le_bytes.h"
#include "carving/rules/media_fields.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint32_t kHeadBytes = 65536;
constexpr size_t kImageSeeker = 13;
constexpr size_t kLocatorCount = 21;
constexpr size_t kLocators = 25;
constexpr size_t kLocatorBytes = 9;  // number u8, seeker u32, size u32
constexpr uint32_t kMaxLocators = 100;
constexpr uint8_t kImageSentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                        0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};

// Versions whose head lists where its sections lie (R13 to R2002).
bool HasSectionLocators(std::span<const uint8_t> b) {
  if (b[6] != 0 || b[7] != 0) return false;
  for (std::string_view v : {"AC1015", "AC1014", "AC1013", "AC1012"})
    if (media::BytesAre(b, 0, v)) return true;
  return false;
}

}  // namespace

// DWG: for the versions that list their sections, the file ends with the section that
// lies last. Other versions are accepted with size 0 (sized by the next hit).
uint32_t Dwg(CarvedHit& hit, const HitData& data) {
  std::vector<uint8_t> b(kHeadBytes);
  const uint32_t read = media::ReadAt(hit, data, 0, b);
  if (read != kHitBytesRead) return media::StatusOfRead(read);
  hit.size = 0;
  if (!HasSectionLocators(b)) return kHitSized;
  const uint32_t seeker = Le32(b, kImageSeeker);
  const uint32_t count = Le32(b, kLocatorCount);
  if (seeker == 0 || seeker > kHeadBytes - sizeof(kImageSentinel) || count == 0 ||
      count > kMaxLocators ||
      !std::equal(std::begin(kImageSentinel), std::end(kImageSentinel), b.begin() + seeker))
    return kHitSized;
  uint32_t lastSeeker = 0;
  uint64_t end = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = kLocators + i * kLocatorBytes;
    const uint32_t sectionSeeker = Le32(b, at + 1);
    if (i == 0 || sectionSeeker > lastSeeker) {
      lastSeeker = sectionSeeker;
      end = uint64_t{sectionSeeker} + Le32(b, at + 5);
    }
  }
  hit.size = end;
  return kHitSized;
}

}  // namespace salvor::size_rules
