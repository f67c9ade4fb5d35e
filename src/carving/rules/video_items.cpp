#include "carving/rules/rules.h"

namespace salvor::size_rules {

// Not written yet: the file keeps size 0 and is sized by the distance to the next hit.
uint32_t VideoItem(CarvedHit& hit, const HitData& /*data*/) {
  hit.size = 0;
  return kHitNoSizeRule;
}

}  // namespace salvor::size_rules
