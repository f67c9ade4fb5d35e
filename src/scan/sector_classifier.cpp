#include "scan/sector_classifier.h"

#include <atomic>

namespace salvor {

namespace {
std::atomic<bool> g_fat_dirs{false};
}

bool WantsFatDirClassification(const PartInfo&) {
  return false;
}
void SetFatDirClassification(bool on) {
  g_fat_dirs.store(on);
}
bool FatDirClassification() {
  return g_fat_dirs.load();
}
uint8_t ClassifySector(std::span<const uint8_t, 512>, uint64_t) {
  return kNoTypeCode;
}
std::u16string StructureName(uint32_t) {
  return u"***";
}
std::shared_ptr<SectorHandler> MakeStructureHandler() {
  return nullptr;
}

}  // namespace salvor
