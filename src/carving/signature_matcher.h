// The signature matcher: which file type (or carved disk structure) starts in a sector,
// judged from its leading bytes. It runs on every sector the scan reads.
#pragma once

#include <cstdint>

namespace salvor {

// What the matcher remembers between sectors: the last sector recognised as exFAT
// directory entries, so that a run of such sectors gives one hit. Owned by the scan.
struct SignatureMemory {
  bool have_exfat_dir_sector = false;
  uint64_t last_exfat_dir_sector = 0;

  void Reset() { *this = SignatureMemory{}; }
};

// The type code of the file or structure starting in the 512-byte `sector` found at `lba`,
// or 234 (kNoTypeCode) when nothing does. Allocates nothing.
uint8_t MatchSignature(const uint8_t* sector, uint64_t lba, SignatureMemory& memory);

}  // namespace salvor
