// The moov sample-table parser and the unit search over arbitrary bytes; the moov is also
// run through its rule at an odd offset inside a sector.
#include <cstdint>
#include <cstring>
#include <vector>

#include "carving/size_rules.h"
#include "carving/video_marks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)salvor::ParseMoov(bytes);
  (void)salvor::FindUnitChains(bytes);
  if (size > 0) {
    const size_t offset = data[0] % 512;
    std::vector<uint8_t> buffer((offset + size + 511) / 512 * 512 + 512, 0);
    std::memcpy(buffer.data() + offset, data, size);
    salvor::CarvedHit hit;
    hit.type_code = 201;
    hit.lba = 100;
    hit.read_offset = offset;
    (void)salvor::RunSizeRule(hit, {buffer.data(), buffer.size(), 100});
  }
  return 0;
}
