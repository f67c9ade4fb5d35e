// The record in which the scan keeps every finding, and the per-block lists of them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace salvor {

// Codes below 177 are file types, 177..220 marks inside a file, 221..232 disk structures,
// 234 no type.
inline constexpr uint8_t kFirstMarkCode = 177;
inline constexpr uint8_t kFirstStructureCode = 221;
inline constexpr uint8_t kLastStructureCode = 232;
inline constexpr uint8_t kStructGptHeader = 232;
inline constexpr uint8_t kNoTypeCode = 234;

// Hit statuses.
inline constexpr uint8_t kHitNoSizeRule = 0;
inline constexpr uint8_t kHitDeferred = 3;
inline constexpr uint8_t kHitSized = 5;
inline constexpr uint8_t kHitRejected = 6;

// What a hit carries beside its numbers: a copy of a boot sector or table, a FILE-record
// summary, carving data. Owned by the hit lists, shared by copies of an entry.
struct HitAnnotation {
  virtual ~HitAnnotation() = default;
};

// Plain (not byte-packed) so that the annotation reference can be a safe shared handle.
struct HitEntry {
  uint8_t type_code = kNoTypeCode;
  uint8_t status = 0;
  uint64_t lba = 0;
  uint64_t size = 0;
  std::shared_ptr<const HitAnnotation> annotation;
};

using HitList = std::vector<HitEntry>;

}  // namespace salvor
