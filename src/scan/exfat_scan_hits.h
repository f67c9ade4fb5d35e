// The scan's hits as the exFAT reconstruction reads them.
#pragma once

#include <vector>

#include "carving/hit_entry.h"
#include "fs/exfat/exfat_dir_run.h"
#include "fs/exfat/exfat_geometry_vote.h"

namespace salvor {

struct ExfatScanHits {
  std::vector<ExfatDirSummary> runs;  // code-231 hits that carry a summary, in list order
  std::vector<ExfatFoundFile> files;  // sized hits of the probe types
};

ExfatScanHits ExfatHitsOf(const HitList& hits);

}  // namespace salvor
