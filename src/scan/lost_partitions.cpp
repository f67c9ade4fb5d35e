#include "scan/lost_partitions.h"

namespace salvor {

std::optional<PartInfo> PartitionsFromBootSector(DiskHandle&, std::span<const uint8_t>, uint64_t) {
  return std::nullopt;
}
void PartitionsFromTables(DiskHandle&, const HitList&, std::vector<PartInfo>&) {}
void PartitionsFromBootSectors(DiskHandle&, const HitList&, std::vector<PartInfo>&) {}
void FoundPartitions(DiskHandle&, HitList&, std::vector<PartInfo>&) {}
void LiveBootSector(uint8_t, std::span<const uint8_t>, uint64_t) {}
void SamplingRequests(const HitList&, RequestQueue&, const PartInfo&) {}

}  // namespace salvor
