#include <algorithm>
#include <array>

#include "base/le_bytes.h"
#include "carving/rules/media_fields.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

// Binary EPS: a 30-byte header {magic, then offset and length of the PostScript, the
// WMF preview and the TIFF preview, checksum u16}. The file ends with whichever of the
// three sections lies last.
uint32_t Eps(CarvedHit& hit, const HitData& data) {
  using namespace media;
  std::array<uint8_t, 32> b{};
  const uint32_t read = ReadAt(hit, data, 0, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  // No checksum and TIFF bytes where the PostScript should begin: not taken as EPS.
  if (b[28] == 0xFF && b[29] == 0xFF && b[30] == 'I' && b[31] == 'I') return kHitRejected;
  uint64_t end = 0;
  for (size_t section = 4; section <= 20; section += 8) {
    const uint32_t length = Le32(b, section + 4);
    if (length != 0) end = std::max(end, uint64_t{Le32(b, section)} + length);
  }
  hit.size = end;
  return kHitSized;
}

}  // namespace salvor::size_rules
