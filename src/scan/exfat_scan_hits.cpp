/*
 * Splits a scan's hit list for the exFAT reconstruction. Directory-run hits carrying an
 * ExfatDirNote give their summary, stamped with the hit's LBA, and sized non-empty probe-type hits
 * become found files.
 */
#include "scan/exfat_scan_hits.h"

#include "carving/rules/exfat_dir_run.h"
#include "scan/structure_hits.h"

namespace salvor {

ExfatScanHits ExfatHitsOf(const HitList& hits) {
  ExfatScanHits out;
  for (const HitEntry& hit : hits) {
    if (hit.type_code == kStructExfatDir) {
      if (const auto* note = dynamic_cast<const ExfatDirNote*>(hit.annotation.get())) {
        out.runs.push_back(note->summary);
        out.runs.back().lba = hit.lba;
      }
    } else if (hit.status == kHitSized && hit.size != 0 && IsExfatProbeType(hit.type_code)) {
      out.files.push_back({hit.type_code, hit.lba, static_cast<uint32_t>(hit.size)});
    }
  }
  return out;
}

}  // namespace salvor
