/*
 * Holds blocks with FILE-record hits in an LBA-keyed map under one mutex until the examined blocks
 * on both sides close off their run. LooseFileRecords feeds each examined block through
 * FileRunList::Block, strips records already inside known $MFT extents, and hands each remaining
 * run to the NTFS rebuilder. The rebuilt volumes go straight into the session's result set.
 * VolumeLimit caps how many volumes may still be added.
 */
#include "scan/file_run_list.h"

#include <map>
#include <mutex>

#include "device/sector_reader.h"
#include "fs/fs_common.h"
#include "fs/ntfs/known_runs.h"
#include "fs/ntfs/rebuild.h"
#include "results/result_set.h"
#include "scan/scan_session.h"
#include "scan/structure_hits.h"

namespace salvor {

namespace {

using PendingBlock = FileRunList::PendingBlock;

// The map is indexed by block number, so the sector LBA is divided by kBlockSectors first.
bool Examined(const BlockMap& map, uint64_t lba) {
  return map.Get(lba / kBlockSectors) == BlockMap::kExamined;
}

// Takes the pending entries [first, last] (all present, one block apart) out of the list.
HitList TakeRun(std::map<uint64_t, PendingBlock>& pending, uint64_t first, uint64_t last) {
  HitList hits;
  auto it = pending.find(first);
  // The map is ordered by LBA, so hits come out in block order; erase returns the next entry.
  while (it != pending.end() && it->first <= last) {
    for (HitEntry& h : it->second.file_hits) hits.push_back(std::move(h));
    it = pending.erase(it);
  }
  return hits;
}

// The live rebuilding stops adding volumes once the result set holds many partitions
// while few structures have been found, and always at 50 partitions.
std::optional<uint32_t> VolumeLimit(uint32_t partitions, const ScanProgressRecord& c) {
  // Sums every structure counter as 64-bit so the total cannot wrap.
  const uint64_t structures = uint64_t{c.ebr_count} + c.ntfs_boot_count + c.fat_boot_count +
                              c.exfat_boot_count + c.file_record_count + c.fat_dir_count +
                              c.indx_count + c.exfat_dir_count;
  // Example: 15 partitions with 2000 structures passes (limit 35); 25 partitions with 5000
  // structures stops.
  if ((partitions > 10 && structures < 1024) || (partitions > 20 && structures < 10240) ||
      partitions > 49)
    return std::nullopt;
  return 50 - partitions;
}

}  // namespace

void FileRunList::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  pending_.clear();
}

size_t FileRunList::PendingBlocks() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}

std::vector<HitList> FileRunList::Block(uint64_t lba, const HitList& blockHits, const BlockMap& map,
                                        SweepRange range) {
  PendingBlock entry;
  for (const HitEntry& h : blockHits) {
    if (h.type_code != kStructFileRecord) continue;
    entry.file_hits.push_back(h);
    ++entry.records;
  }
  std::lock_guard<std::mutex> guard(lock_);
  auto& pending = pending_;
  // A block with records only waits; it can neither close a run nor be taken out in the same call.
  if (entry.records != 0) {
    pending[lba] = std::move(entry);
    return {};
  }

  std::vector<HitList> runs;
  // In front: a - 16384, a - 32768, ... without a gap.
  if (lba >= kBlockSectors && pending.count(lba - kBlockSectors)) {
    uint64_t first = lba - kBlockSectors;
    while (first >= kBlockSectors && pending.count(first - kBlockSectors)) first -= kBlockSectors;
    // The run is closed in front when nothing lies before LBA 0, the block before lies outside the
    // range, or that block was already examined.
    const bool complete = first < kBlockSectors || first - kBlockSectors < range.first ||
                          Examined(map, first - kBlockSectors);
    if (complete) runs.push_back(TakeRun(pending, first, lba - kBlockSectors));
  }
  // Behind: a + 16384, a + 32768, ... likewise.
  if (lba <= UINT64_MAX - kBlockSectors && pending.count(lba + kBlockSectors)) {
    uint64_t last = lba + kBlockSectors;
    while (last <= UINT64_MAX - kBlockSectors && pending.count(last + kBlockSectors))
      last += kBlockSectors;
    // Mirror of the front test; the first two conditions keep last + kBlockSectors from
    // overflowing.
    const bool complete = last > UINT64_MAX - kBlockSectors || last + kBlockSectors > range.end ||
                          Examined(map, last + kBlockSectors);
    if (complete) runs.push_back(TakeRun(pending, lba + kBlockSectors, last));
  }
  return runs;
}

void LooseFileRecords(const BlockContext& block, const BlockMap& map) {
  if (!block.device || !block.session) return;
  ScanSession& session = *block.session;
  std::vector<HitList> runs =
      session.file_runs.Block(block.lba, block.hits, map, SweepRangeOf(*block.device));
  // Without a result set the taken runs are dropped, not put back.
  if (runs.empty() || !session.results) return;
  DiskHandle handle;
  FsParseOptions options;
  // Hands the rebuilder a stop check bound to the session's stop token so a long rebuild can end
  // early.
  options.stop = [stop = session.StopToken()] { return stop.stop_requested(); };
  if (block.parse) options.context = block.parse;
  const KnownNtfsRuns& known = options.context->ntfs_runs;
  for (HitList& run : runs) {
    // Records at LBAs inside a known $MFT run are left to the parse of that volume.
    std::erase_if(run, [&](const HitEntry& h) { return known.FindMftRun(h.lba).has_value(); });
    if (run.empty()) continue;
    ResultSet& results = *session.results;
    // Only slots from kFirstPartitionSlot on count as partitions.
    const uint32_t slots = results.SlotCount();
    const uint32_t partitions =
        slots > ResultSet::kFirstPartitionSlot ? slots - ResultSet::kFirstPartitionSlot : 0;
    const auto limit = VolumeLimit(partitions, block.counters);
    // The limit is checked again for each run, since partitions added for earlier runs raise the
    // count.
    if (!limit) break;
    // The device is opened only once a run actually needs rebuilding, and is shared by all later
    // runs.
    if (!handle.IsOpen() && !OpenFromPartInfo(handle, *block.device)) break;
    std::vector<PartInfo> built;
    RebuildVolumesFromHits(handle, NtfsHitsOf(run), built, *limit, options);
    for (PartInfo& volume : built) results.AddPartition(std::move(volume), true);
  }
  // Reached after the loop, or after a break, to release the handle.
  Close(handle);
}

}  // namespace salvor
