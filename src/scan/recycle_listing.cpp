/*
 * Lists each volume's recycle bin without scanning sectors: every known partition of the target is
 * opened, parsed, cut down to its recycle bin and added to the result set in deleted-only mode.
 * The set is reset first and notified once after the loop, even when `stop` ends it early.
 */
#include "scan/recycle_listing.h"

#include "device/sector_reader.h"
#include "results/node_table.h"
#include "results/recycle_bin.h"
#include "results/result_set.h"
#include "scan/real_partitions.h"

namespace salvor {

uint32_t RecycleBinListing(const PartInfo& target, const DeviceLists& devices, ResultSet& results,
                           bool classify, const std::function<bool()>& stop) {
  results.Reset(classify);
  // Previews and the recovery writer read the listed files through the target.
  results.SetDevice(WithDeviceIdentity(target));
  results.SetStatus(nullptr);
  uint32_t added = 0;
  for (PartInfo& part : KnownPartitionsOfTarget(target, devices)) {
    if (stop && stop()) break;
    DiskHandle handle;
    if (!OpenFromPartInfo(handle, part)) continue;
    const ParseOutcome outcome = ParsePartFileSystem(handle, part);
    Close(handle);
    if (outcome != ParseOutcome::kParsed) continue;
    part.is_volume = 1;
    std::optional<PartInfo> bin = SeparateRecycleBin(part);
    // The partition's own table is freed whether or not a bin was separated; a partition without a
    // bin adds nothing.
    FreeTable(part);
    if (!bin) continue;
    bin->nodes->listing_mode = ListingMode::DeletedOnly;
    if (results.AddPartition(std::move(*bin), true)) ++added;
  }
  results.NotifyRebuilt(ResultSet::kFirstPartitionSlot);
  return added;
}

}  // namespace salvor
