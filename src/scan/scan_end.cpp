/*
 * Runs the last stage of a scan: deciding whether to offer saving it, and turning the collected
 * hits into result partitions. RunEndOfScan gathers hits, filters and sizes them, and calls
 * BuildResultPartitions with the directory-index file list enabled only for that span.
 * BuildResultPartitions puts the carved-file partition first, then the parsed known volumes and,
 * for targets that are not paths, the partitions the scan found, before pruning and splitting.
 */
#include "scan/scan_end.h"

#include <algorithm>
#include <atomic>

#include "base/diagnostics.h"
#include "base/host.h"
#include "base/texts.h"
#include "carving/carved_files.h"
#include "device/enumeration.h"
#include "device/status_mailbox.h"
#include "fs/ntfs/indx.h"
#include "platform/platform.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/lost_partitions.h"
#include "scan/real_partitions.h"
#include "scan/scan_control.h"
#include "scan/target_folder.h"

namespace salvor {

namespace {
int64_t NowSeconds() {
  return platform::NowUtcSeconds();
}
}  // namespace

bool PausedScanIdle(const ScanSession& session) {
  // The examiner releases a slot only after examining it, so an empty ring means that
  // nothing read is still being examined.
  return session.State() == kScanPaused && session.reader_paused.load() &&
         session.ring.Count() == 0;
}

bool SaveOfferAllowed(const SaveOfferFacts& f) {
  // At least 300 seconds of unpaused scanning are needed; 299 or less never offers.
  if (f.elapsed_seconds <= 299) return false;
  // On the system volume the offer is skipped when the sector count fits in 32 bits and, rounded
  // down to a multiple of 0x200000 sectors, is at most 0x38400000; other system volumes fall
  // through to the examined-sector test.
  if (f.target_is_system_volume && f.volume_sectors < (uint64_t{1} << 32) &&
      (f.volume_sectors & ~uint64_t{0x1FFFFF}) <= 0x38400000)
    return false;
  return f.examined_sectors > 204799;
}

namespace {
// The volume the program runs from plays the part of drive C.
bool IsSystemVolume(const PartInfo& device, const DeviceLists& devices) {
  if (device.kind != PartKind::Volume) return false;
  const std::u16string mount = devices.MountPointOf(device);
  if (mount.empty()) return false;
  const std::u16string program = platform::ProgramFolder();
  if (mount == u"/") return true;
  return program.compare(0, mount.size(), mount) == 0 &&
         (program.size() == mount.size() || program[mount.size()] == u'/');
}
}  // namespace

bool OfferToSaveScan(ScanSession& session) {
  const ScanServices& services = session.services;
  // Taken blocks become not read before the map is counted or saved, so only examined blocks count
  // below.
  session.map.Replace(BlockMap::kTaken, BlockMap::kNotRead);
  SaveOfferFacts facts;
  facts.elapsed_seconds = session.clock.Elapsed(NowSeconds());
  facts.target_is_system_volume = IsSystemVolume(session.device, *session.devices);
  facts.volume_sectors = session.device.sector_count;
  facts.examined_sectors = session.map.CountOf(BlockMap::kExamined) * kBlockSectors;
  // No save service or a choice of never returns false; any choice other than ask saves without a
  // dialog.
  if (!services.save_scan || session.save_choice == ScanSaveChoice::kNever) return false;
  if (session.save_choice == ScanSaveChoice::kAsk) {
    if (!SaveOfferAllowed(facts)) return false;
    session.save_offered = true;
    // When the dialog answers false the offer still counts as made and true is returned without
    // saving.
    if (!CurrentHost().MessageDialog(GetText(u"IfSaveScanData"), GetText(u"No"), GetText(u"Yes")))
      return true;
  }
  session.save_offered = true;
  if (services.save_scan(session))
    CurrentHost().ShowMessage(GetText(u"SaveScanOK"));
  else
    CurrentHost().ShowMessage(GetText(u"SaveScanDataFailed"));
  return true;
}

void FilterHits(HitList& hits, const ScanSettings& s, const TypeSelection& selection) {
  const bool all_types = selection.AllSelected();
  // With every type selected and all three analyses on, no hit can be removed, so the list is left
  // untouched.
  if (all_types && OptionOn(s.analyze_fat) && OptionOn(s.analyze_ntfs) && OptionOn(s.analyze_exfat))
    return;
  auto keep = [&](const HitEntry& h) {
    const uint32_t c = h.type_code;
    // Codes 223 to 231 form three ranges, each kept only while its analysis option is on; they
    // return before the type-selection check.
    if (c >= 223 && c <= 225) return OptionOn(s.analyze_ntfs);
    if (c >= 226 && c <= 229) return OptionOn(s.analyze_fat);
    if (c >= 230 && c <= 231) return OptionOn(s.analyze_exfat);
    if (!all_types && c >= kFirstFileType && c <= kLastFileType) return selection.flags[c] != 0;
    return true;
  };
  hits.erase(std::remove_if(hits.begin(), hits.end(), [&](const HitEntry& h) { return !keep(h); }),
             hits.end());
}

namespace {

HitList GatherQuickHits(const ScanSession& session) {
  HitList out;
  const PartInfo& d = session.device;
  const uint64_t first = d.start_lba;
  const uint64_t last = d.start_lba + d.sector_count;
  const bool aligned = OptionOn(session.settings.cluster_aligned);
  const uint32_t spc = session.allocation ? session.allocation->sectors_per_cluster : 0;
  const uint64_t data_start = session.allocation ? session.allocation->data_start_lba : 0;
  for (const auto& list : session.found) {
    for (const auto& hit : list) {
      // The upper bound is inclusive, so a hit exactly at start_lba + sector_count is still kept.
      if (hit.lba < first || hit.lba > last) continue;
      // With alignment on and a known cluster size, a file-type hit must lie at or after the data
      // start on a cluster boundary: with data start 2048 and 8 sectors per cluster, 2056 is kept
      // and 2057 dropped.
      if (hit.type_code <= kLastFileType && aligned && spc != 0 &&
          (hit.lba < data_start || (hit.lba - data_start) % spc != 0))
        continue;
      out.push_back(hit);
    }
  }
  return out;
}

// A partition worth listing among many: more than two visible items whose names do not
// begin with "$".
bool HasVisibleItems(PartInfo& part) {
  if (!part.nodes) return false;
  uint32_t visible = 0;
  NodeTable& table = *part.nodes;
  for (uint32_t n = 2; n < table.nextNumber() && visible <= 2; ++n) {
    const FileNode* node = table.LookupNode(n);
    if (node && node->name && !node->name->empty() && (*node->name)[0] != u'$') ++visible;
  }
  return visible > 2;
}
}  // namespace

bool BuildResultPartitions(ScanSession& session, HitList& hits, std::vector<PartInfo>& list) {
  const PartInfo& device = session.device;
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, device)) return false;
  session.fs_context->Clear();
  session.file_runs.Clear();
  session.status->PostText(GetText(u"HandFileTagFinded"), GetText(u"PrepairRecoverFile"));

  PartInfo carved;
  carved.label = GetText(u"FindFile");
  carved.fs_type = FsType::Carved;
  carved.device_path = device.device_path;
  CreateRootAndLost(carved);
  // The carved files: nested hits give way to the file around them, and with
  // remove_duplicates the files the parsed volumes already list are left out.
  SuppressNestedHits(hits);
  if (OptionOn(session.settings.remove_duplicates))
    DiscardKnownStarts(hits, [&session](uint64_t lba) { return session.starts.IsFileStart(lba); });
  {
    NodeTable& table = TableOf(carved);
    CarvedFileAdder adder(
        [&table](FileNode node) { return AddCarvedNode(table, std::move(node)); });
    adder.AddHitsAsFiles(hits);
    RemoveEmptyTypeFolders(table);
  }
  MatchIndxFilesBySize(carved, session.fs_context->indx_files);
  list.push_back(std::move(carved));

  // The known volumes follow the carved partition and parse with session.fs_context, whose
  // directory-index list is enabled during this call.
  RealPartitions(device, *session.devices, list, session.starts, session.fs_context, nullptr);
  KeepTargetFolder(device, session.mode, list);

  if (!IsPathTarget(device)) {
    FoundPartitions(session, handle, hits, list);
    if (OptionOn(session.settings.rebuild_from_loose))
      VolumesFromLooseStructures(session, handle, hits, list);
  }

  // With nine or more partitions only those with more than two visible items stay and the rest
  // have their tables freed; below nine every partition stays.
  if (list.size() >= 9) {
    std::vector<PartInfo> kept;
    for (auto& part : list) {
      if (HasVisibleItems(part))
        kept.push_back(std::move(part));
      else
        FreeTable(part);
    }
    list = std::move(kept);
  }
  for (auto& part : list) {
    // Tables with four or fewer numbers are skipped; a lost folder is split only above
    // kLostFolderSize children while the table is below kNumberLimit.
    if (!part.nodes || part.nodes->nextNumber() <= 4) continue;
    const FileNode* lost = part.nodes->LookupNode(NodeTable::kLost);
    if (lost && lost->childCount() > NodeTable::kLostFolderSize &&
        part.nodes->nextNumber() < NodeTable::kNumberLimit)
      SplitLostFolder(part);
  }
  Close(handle);
  return !list.empty();
}

bool RunEndOfScan(ScanSession& session, std::vector<PartInfo>& list) {
  Trace("RunEndOfScan begin");
  session.status->Post(ParseDoneRecord{});
  session.status->PostText(GetText(u"HandFoundInfo"), GetText(u"PrepairRecoverFile"));

  HitList hits =
      IsQuickMode(session.mode) ? GatherQuickHits(session) : CollectFound(session, false, true);
  FilterHits(hits, session.settings, session.settings.types);
  // Every hit's successor is known now: the last one is sized by the region's end.
  const uint64_t region_end = session.device.start_lba + session.device.sector_count;
  // A typeless sentinel at the region end gives the last real hit a successor for
  // ResolveUnknownSizes and is removed straight after.
  HitEntry end;
  end.type_code = kNoTypeCode;
  end.lba = region_end;
  hits.push_back(end);
  ResolveUnknownSizes(hits, region_end);
  hits.pop_back();
  // Volumes take the files that only their directory indexes still name while the end
  // processing runs, and only then.
  IndxFileList& indx_files = session.fs_context->indx_files;
  indx_files.SetEnabled(true);
  const bool found = BuildResultPartitions(session, hits, list);
  PlaceLeftoverIndxFiles(list, session.device.device_path, indx_files);
  indx_files.SetEnabled(false);
  session.end_processing_ran = true;
  Trace("RunEndOfScan end");
  return found;
}
}  // namespace salvor
