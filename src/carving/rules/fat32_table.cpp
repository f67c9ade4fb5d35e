#include <algorithm>
#include <span>

#include "carving/rules/rules.h"
#include "fs/fat/fat_scan.h"

namespace salvor::size_rules {

namespace {

constexpr uint64_t kSector = 512;
// The most a hit may ask for (the read window) and how much more it asks for each time
// the table runs on past the data.
constexpr uint64_t kMaxTableRead = 0x3000000;
constexpr uint32_t kGrowth = 8388096;

}  // namespace

// The first sector of a FAT32 allocation table: the table runs up to its second copy,
// which the FAT reader measures. The table is examined from its first sector in one piece,
// so while it runs on past the data the hit asks for more data from its first sector on.
uint32_t Fat32Table(CarvedHit& hit, const HitData& data) {
  const uint64_t sectors = data.length / kSector;
  const uint64_t dataEnd = data.first_lba + sectors;
  if (data.bytes == nullptr || hit.lba < data.first_lba || hit.lba >= dataEnd) return kHitDeferred;
  const uint64_t available = std::min((dataEnd - hit.lba) * kSector, kMaxTableRead);
  if (available <= hit.read_length) return kHitDeferred;  // no more than last time
  hit.read_offset = 0;
  hit.read_length = static_cast<uint32_t>(available);
  const std::span<const uint8_t> table(data.bytes + (hit.lba - data.first_lba) * kSector,
                                       available);
  const FatTableLength length = FatTableRunSize(table);
  if (length.status == FatTableLength::kSized) {
    hit.size = length.bytes;
    return kHitSized;
  }
  if (length.status == FatTableLength::kRejected) return kHitRejected;
  // Wait until the data holds the next stretch as well.
  const uint64_t wanted = uint64_t{hit.read_length} + kGrowth;
  if (wanted > kMaxTableRead) return kHitRejected;
  hit.read_length = static_cast<uint32_t>(wanted);
  hit.need_first_lba = hit.lba;
  hit.need_last_lba = hit.lba + wanted / kSector;
  return kHitDeferred;
}

}  // namespace salvor::size_rules
