// Carving on any bytes: the signature matcher and every size rule over the input as the
// start of a hit, and the carving state over the input placed at the start and at the very
// end of a block, so that hits wait for the next block and run again from the window.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "carving/carver.h"
#include "carving/signature_matcher.h"
#include "carving/size_rules.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

// Codes that reach a size rule.
constexpr uint32_t kRuleCodes[] = {36,  37,  38,  39,  41,  46,  48,  51,  54,  61,  62,
                                   64,  66,  67,  68,  69,  71,  72,  75,  82,  86,  89,
                                   108, 118, 146, 147, 150, 201, 202, 203, 208, 228, 231};

std::vector<uint8_t>& Block() {
  static std::vector<uint8_t> block(salvor::kCarveBlockBytes, 0);
  return block;
}

salvor::Carver& State() {
  static salvor::Carver carver;
  return carver;
}

void RunCarver(const uint8_t* data, size_t size, uint64_t first_sector) {
  std::vector<uint8_t>& block = Block();
  const size_t at = first_sector * 512;
  const size_t n = std::min(size, block.size() - at);
  std::memcpy(block.data() + at, data, n);
  salvor::Carver& carver = State();
  carver.Prepare();
  salvor::HitList hits;
  for (uint64_t s = first_sector; s * 512 < at + n; ++s)
    carver.HandleSector(block.data(), 0, static_cast<uint32_t>(s), hits);
  const auto check = [](const salvor::CarvedHit& hit) {
    if (hit.status == salvor::kHitDeferred) __builtin_trap();
  };
  carver.CompleteDeferredHits(block.data(), 0, check);
  std::memset(block.data() + at, 0, n);
  // The rest of the input, if any, starts the next block; then zeros follow.
  if (n < size) std::memcpy(block.data(), data + n, std::min(size - n, block.size()));
  carver.CompleteDeferredHits(block.data(), salvor::kCarveBlockSectors, check);
  std::memset(block.data(), 0, std::min(size - std::min(size, n), block.size()));
  carver.CompleteDeferredHits(block.data(), 2 * salvor::kCarveBlockSectors, check);
  for (const salvor::HitEntry& hit : hits) {
    if (hit.status != salvor::kHitSized && hit.type_code >= salvor::kFirstMarkCode)
      __builtin_trap();
  }
  carver.Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size = std::min(size, kMaxInput);
  std::vector<uint8_t> padded((std::max<size_t>(size, 1) + 511) / 512 * 512, 0);
  std::copy_n(data, size, padded.begin());

  salvor::SignatureMemory memory;
  for (uint64_t lba : {0, 1, 7}) salvor::MatchSignature(padded.data(), lba, memory);

  const salvor::HitData whole{padded.data(), padded.size(), 0};
  for (uint32_t code : kRuleCodes) {
    salvor::CarvedHit hit;
    hit.type_code = code;
    hit.lba = 0;
    const uint32_t status = salvor::RunSizeRule(hit, whole);
    if (status == salvor::kHitDeferred) {
      // Once more with the same data: a rule must never read outside what it is given.
      salvor::RunSizeRule(hit, whole);
    }
  }

  RunCarver(padded.data(), padded.size(), 0);
  RunCarver(padded.data(), padded.size(), salvor::kCarveBlockSectors - 1);
  return 0;
}
