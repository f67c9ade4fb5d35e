// The working record of one carved hit while its size rule runs, and the naming texts a
// rule may find for it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "carving/hit_entry.h"

namespace salvor {

// Texts that name a carved file (a photo's camera and date, a song's title, a document's
// title), in four slots of 31, 31, 63 and 11 UTF-16 units. Only naming reads them.
struct FileAnnotation : HitAnnotation {
  static constexpr std::array<size_t, 4> kSlotUnits{31, 31, 63, 11};
  std::array<std::u16string, 4> slots;
};

// Four texts, each cut to its slot; null when all four are empty.
std::shared_ptr<const FileAnnotation> BuildAnnotation(std::u16string_view a,
                                                      std::u16string_view b = {},
                                                      std::u16string_view c = {},
                                                      std::u16string_view d = {});

// One hit while its size rule runs; copied whole into the pending list when the rule has
// to wait for data the scan has not read yet. Starts all-zero except typeCode and lba.
struct CarvedHit {
  static constexpr size_t kScratchWords = 11;

  uint32_t type_code = kNoTypeCode;  // a rule may replace it by a more precise code
  uint32_t status = kHitNoSizeRule;
  uint64_t lba = 0;          // the file's first sector
  uint64_t size = 0;         // bytes, once known
  uint64_t read_offset = 0;  // from the file's first byte: the next read the rule wants
  uint32_t read_length = 0;
  uint64_t need_first_lba = 0;  // the sectors of a read that could not be served yet
  uint64_t need_last_lba = 0;
  std::array<uint32_t, kScratchWords> scratch{};
  std::shared_ptr<const FileAnnotation> annotation;
  // What a video mark's rule found (a moov's sample table, unit chains).
  std::shared_ptr<const HitAnnotation> mark;
};

}  // namespace salvor
