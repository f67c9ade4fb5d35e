// The end of a scan: offering to save it, and turning the hits into the result partitions.
#pragma once

#include <cstdint>
#include <vector>

#include "carving/hit_entry.h"
#include "device/part_info.h"
#include "scan/scan_session.h"
#include "scan/scan_settings.h"

namespace salvor {

// Whether a paused scan holds still: the reader waits between two blocks and every block
// it read has been examined, so the block map and the hit lists do not change until the
// scan resumes (a save may read them meanwhile).
bool PausedScanIdle(const ScanSession& session);

// The save offer's checks: elapsed scan time, the system volume, the examined blocks.
struct SaveOfferFacts {
  int64_t elapsed_seconds = 0;
  bool target_is_system_volume = false;  // the volume the program runs from
  uint64_t volume_sectors = 0;
  uint64_t examined_sectors = 0;
};
bool SaveOfferAllowed(const SaveOfferFacts& facts);
// Offers to save the scan when SaveOfferAllowed; answers whether it was offered.
bool OfferToSaveScan(ScanSession& session);

// End-of-scan processing; fills `list` and answers whether it holds anything.
bool RunEndOfScan(ScanSession& session, std::vector<PartInfo>& list);
bool BuildResultPartitions(ScanSession& session, HitList& hits, std::vector<PartInfo>& list);
// The end-of-scan filter by the options and the file page's type selection.
void FilterHits(HitList& hits, const ScanSettings& settings, const TypeSelection& selection);

}  // namespace salvor
