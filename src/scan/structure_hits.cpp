/*
 * Converts stored hit lists into the forms the NTFS and FAT rebuilders read, taking each hit's
 * payload out of its annotation with dynamic_cast. A hit whose annotation is missing or of another
 * kind keeps the default field.
 */
#include "scan/structure_hits.h"

namespace salvor {

const std::array<uint8_t, 512>* SectorCopyOf(const HitEntry& hit) {
  const auto* note = dynamic_cast<const SectorCopyNote*>(hit.annotation.get());
  return note ? &note->bytes : nullptr;
}

std::vector<NtfsScanHit> NtfsHitsOf(const HitList& hits) {
  std::vector<NtfsScanHit> out;
  for (const HitEntry& hit : hits) {
    if (hit.type_code == kStructFileRecord) {
      NtfsScanHit h;
      h.lba = hit.lba;
      // The structure code is replaced by the NTFS code; FAT hits keep theirs.
      h.type_code = kCodeFileRecord;
      if (const auto* note = dynamic_cast<const FileRecordNote*>(hit.annotation.get()))
        h.record = note->record;
      out.push_back(std::move(h));
    } else if (hit.type_code == kStructIndx) {
      NtfsScanHit h;
      h.lba = hit.lba;
      h.type_code = kCodeIndxRecord;
      if (const auto* note = dynamic_cast<const IndxRecordNote*>(hit.annotation.get()))
        h.indx_parent = note->parent;
      out.push_back(std::move(h));
    }
  }
  return out;
}

std::vector<ScanHitCode> FatHitsOf(const HitList& hits) {
  std::vector<ScanHitCode> out;
  for (const HitEntry& hit : hits) {
    if (hit.type_code != kStructFatTable && hit.type_code != kStructFatDir) continue;
    ScanHitCode h;
    h.lba = hit.lba;
    h.type_code = hit.type_code;
    h.status = hit.status;
    h.size = hit.size;
    if (const auto* note = dynamic_cast<const FatDirNote*>(hit.annotation.get()))
      h.summary = note->summary;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace salvor
