#include "carving/rules/rules.h"

namespace salvor::size_rules {

// A moov atom, a computed sample run or a sample cursor is a piece of a video, not a file
// of its own: only the video reassembly, which matches such pieces against each other,
// can measure it. Carved alone it is rejected.
uint32_t VideoItem(CarvedHit& hit, const HitData& /*data*/) {
  hit.size = 0;
  return kHitRejected;
}

}  // namespace salvor::size_rules
