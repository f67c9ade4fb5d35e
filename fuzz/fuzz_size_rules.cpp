// Every size rule over any bytes, run as the scan runs them: first on a buffer that holds
// the bytes, then, while the hit waits, on the larger window it asks for (zeros after the
// bytes). Each block of data ends where its allocation ends, so a read past it is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "carving/size_rules.h"

namespace {

constexpr uint32_t kCodes[] = {36,  37,  38,  39,  40,  41,  44,  45,  46,  47,  48,  51,
                               54,  55,  60,  61,  62,  64,  66,  67,  68,  69,  71,  72,
                               75,  79,  82,  86,  89,  106, 108, 118, 140, 146, 147, 150,
                               151, 152, 153, 162, 164, 201, 202, 203, 208, 228, 231};
constexpr uint64_t kWindow = 0x3000000;
constexpr uint64_t kFirstLba = 1u << 20;
constexpr int kRounds = 6;

// All zeros between runs: each run copies the input in and clears it again.
uint8_t* Window() {
  static uint8_t* window = new uint8_t[kWindow]();
  return window;
}

uint32_t Run(salvor::CarvedHit& hit, const uint8_t* input, size_t size, uint64_t lead,
             uint64_t length) {
  uint8_t* base = Window() + (kWindow - length);
  const size_t copied = std::min<uint64_t>(size, length - lead);
  std::memcpy(base + lead, input, copied);
  const uint32_t status = salvor::RunSizeRule(hit, {base, length, kFirstLba});
  std::memset(base + lead, 0, copied);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t code = kCodes[data[0] % std::size(kCodes)];
  const uint64_t lead = (data[1] % 4) * 512;  // zero sectors before the hit's first sector
  const uint8_t* input = data + 2;
  size -= 2;
  salvor::CarvedHit hit;
  hit.type_code = code;
  hit.lba = kFirstLba + lead / 512;
  uint64_t length = std::min<uint64_t>((lead + size + 511) / 512 * 512, kWindow);
  length = std::max<uint64_t>(length, lead + 512);
  Run(hit, input, size, lead, length);
  for (int round = 0; round < kRounds && hit.status == salvor::kHitDeferred; ++round) {
    if (hit.need_first_lba < kFirstLba || hit.need_last_lba < hit.need_first_lba) break;
    const uint64_t need = (hit.need_last_lba - kFirstLba + 1) * 512;
    if (need > kWindow || need <= length) break;
    length = need;
    Run(hit, input, size, lead, length);
  }
  return 0;
}
