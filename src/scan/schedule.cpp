/*
 * Keeps a table of allocation-info loaders indexed by file-system code, fills the request queue
 * for a scan, and hands out blocks in order. BuildSchedule puts the requested blocks in the queue;
 * BlockScheduler then drains that queue before it sweeps its range, marking each block taken in
 * the shared BlockMap so no block is handed out twice. Loaders are copied out under a mutex and
 * called without it held.
 */
#include "scan/schedule.h"

#include <mutex>

namespace salvor {

namespace {
std::mutex& LoaderLock() {
  static std::mutex lock;
  return lock;
}
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): registered once at start-up
AllocationInfoLoader g_loaders[32];
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)
}  // namespace

void SetAllocationInfoLoader(FsType fs_type, AllocationInfoLoader loader) {
  // Codes past the 32-slot table are dropped without a word, so that file system keeps no loader.
  if (CodeOf(fs_type) >= std::size(g_loaders)) return;
  std::lock_guard<std::mutex> guard(LoaderLock());
  g_loaders[CodeOf(fs_type)] = std::move(loader);
}

std::optional<AllocationInfo> LoadAllocationInfo(const PartInfo& volume) {
  AllocationInfoLoader loader;
  {
    std::lock_guard<std::mutex> guard(LoaderLock());
    // The copy lets the loader run unlocked; a loader set meanwhile applies only to later calls.
    if (CodeOf(volume.fs_type) < std::size(g_loaders)) loader = g_loaders[CodeOf(volume.fs_type)];
  }
  if (!loader) return std::nullopt;
  auto info = loader(volume);
  // Information without an accept_block test counts as none, so BuildSchedule can call it
  // unchecked.
  if (info && !info->accept_block) return std::nullopt;
  return info;
}

SweepRange SweepRangeOf(const PartInfo& device) {
  // Saturates rather than wrapping: start_lba 10 with sector_count UINT64_MAX - 5 gives end
  // UINT64_MAX.
  const uint64_t end = device.sector_count > UINT64_MAX - device.start_lba
                           ? UINT64_MAX
                           : device.start_lba + device.sector_count;
  return {AlignDownToBlock(device.start_lba), AlignDownToBlock(end)};
}

bool WantsSamplingPass(const PartInfo& d) {
  if (d.start_lba != 0 || d.sector_count != d.device_sectors) return false;
  // Large means more than 0x32000000 sectors on USB, more than 0x5DC00000 otherwise, or any count
  // of 2^32 or more.
  const bool large = (d.is_usb ? d.sector_count > 0x32000000 : d.sector_count > 0x5DC00000) ||
                     (d.sector_count >> 32) != 0;
  return large && d.sector_count > 0x800000;
}

void BuildSchedule(const PartInfo& device, const ScanSettings& settings, uint32_t mode,
                   const std::optional<AllocationInfo>& allocation, RequestQueue& queue) {
  queue.Clear();
  const uint64_t end = device.start_lba + device.sector_count;
  if (IsQuickMode(mode) && allocation) {
    // Rounds end up to a block boundary, so the block holding the device's last sectors is offered
    // to accept_block too.
    const uint64_t last = AlignDownToBlock(end + kBlockSectors - 1);
    for (uint64_t b = AlignDownToBlock(device.start_lba); b <= last; b += kBlockSectors)
      if (allocation->accept_block(b)) queue.Push(b);
    return;
  }
  if (settings.priority_size != 0) {
    const uint64_t last = AlignDownToBlock(settings.priority_start + settings.priority_size);
    for (uint64_t b = AlignDownToBlock(settings.priority_start); b <= last; b += kBlockSectors)
      queue.Push(b);
  }
  if (WantsSamplingPass(device)) {
    constexpr uint64_t kSampleStep = 0x200000;  // one block every GiB
    // The grid is aligned down, so its first points may lie below start_lba; the test below skips
    // them.
    for (uint64_t b = device.start_lba & ~(kSampleStep - 1); b < end; b += kSampleStep)
      if (b >= device.start_lba) queue.Push(b);
  }
}

BlockScheduler::BlockScheduler(BlockMap& map, RequestQueue& queue, SweepRange range, bool sweep)
    : map_(map), queue_(queue), range_(range), cursor_(range.first), sweep_(sweep) {}

std::optional<uint64_t> BlockScheduler::NextBlock() {
  while (auto lba = queue_.Pop()) {
    // Requests outside the range are dropped; end is inclusive.
    if (*lba < range_.first || *lba > range_.end) continue;
    const uint64_t block = *lba / kBlockSectors;
    // Blocks already taken or read are skipped, so the same block queued twice is read once.
    if (block >= map_.Blocks() || map_.Get(block) != BlockMap::kNotRead) continue;
    map_.Set(block, BlockMap::kTaken);
    in_requests_ = true;
    return lba;
  }
  in_requests_ = false;
  // Without a sweep the scan ends once the queue is empty.
  if (!sweep_) return std::nullopt;
  while (cursor_ <= range_.end) {
    const uint64_t lba = cursor_;
    cursor_ += kBlockSectors;
    const uint64_t block = lba / kBlockSectors;
    if (block < map_.Blocks() && map_.Get(block) == BlockMap::kNotRead) {
      map_.Set(block, BlockMap::kTaken);
      return lba;
    }
    if (cursor_ < lba) break;  // wrapped past the top of the address space
  }
  return std::nullopt;
}
}  // namespace salvor
