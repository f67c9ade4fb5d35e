/*
 * Assembles what front ends hand the scan engine: the service bundle each scan borrows, a result
 * set's classification views, and the sector handlers and file-system parsers the scan reaches.
 * ConnectFileSystemsToScan may run more than once. The sector stages are registered on the first
 * call only. A file-system type gets a parser only while the scan's table reports none for it.
 */
#include "app/scan_wiring.h"

#include <memory>
#include <mutex>
#include <utility>

#include "device/part_info.h"
#include "device/sector_reader.h"
#include "fs/exfat/exfat_chain.h"
#include "fs/exfat/exfat_rebuild.h"
#include "fs/fat/fat_rebuild.h"
#include "fs/fat/fat_table.h"
#include "fs/ntfs/indx.h"
#include "fs/ntfs/known_runs.h"
#include "fs/ntfs/rebuild.h"
#include "fs/parse_fs.h"
#include "persist/clone.h"
#include "persist/scan_saves.h"
#include "results/result_set.h"
#include "results/views.h"
#include "scan/exfat_scan_hits.h"
#include "scan/file_run_list.h"
#include "scan/lost_partitions.h"
#include "scan/pipeline.h"
#include "scan/real_partitions.h"
#include "scan/sector_classifier.h"
#include "scan/signature_stage.h"
#include "scan/structure_hits.h"
#include "video/video_scan.h"

namespace salvor::app {

namespace {
// How long the desktop program's notes (end processing, video reassembly) stay up first.
constexpr uint32_t kWindowNoteMs = 500;
}  // namespace

ScanServices FrontEndScanServices(bool main_window, std::shared_ptr<CloneJob> clone) {
  ScanServices services;
  // A null clone job is replaced by a new one, so the clone edition always has a job to clone
  // with.
  AddCloneEdition(services, clone ? std::move(clone) : std::make_shared<CloneJob>());
  AddScanSaves(services);
  AddVideoEditions(services);
  // Only the desktop window changes the pause; other callers keep the value a fresh ScanServices
  // holds.
  if (main_window) services.end_pause_ms = kWindowNoteMs;
  return services;
}

void ConnectViews(ResultSet& results) {
  // The lambda holds a raw pointer, so the views must not call it after `results` is destroyed.
  // Each call reads the stop flag anew.
  ResultSet* set = &results;
  results.SetViews(std::make_shared<ClassificationViews>([set] { return set->StopRequested(); }));
}

void ConnectFileSystemsToScan() {
  RegisterFileSystemParsers();
  // The sector classification stage, registered once however often the scan is connected;
  // each scan makes its own handlers.
  static std::once_flag classifiers;
  // call_once keeps repeated connections from registering the stages twice. The registration order
  // is signatures, then whatever ConnectCarving adds, then structures.
  std::call_once(classifiers, [] {
    // Files carved by their signatures, before the structures of the same sectors.
    RegisterSectorHandler(HandlerStage::kSignatures,
                          SectorHandlerMaker([] { return std::make_shared<SignatureStage>(); }));
    ConnectCarving();
    RegisterSectorHandler(HandlerStage::kStructures, SectorHandlerMaker(MakeStructureHandler));
  });
  // Only these four types are wired here.
  for (FsType type : {FsType::Exfat, FsType::Fat16, FsType::Fat32, FsType::Ntfs}) {
    // Probes with a closed handle and a partition carrying only this type. kNoParser means the
    // scan's table has no entry, so a parser already installed is never replaced.
    DiskHandle closed;
    PartInfo probe;
    probe.fs_type = type;
    if (ParsePartFileSystem(closed, probe) != ParseOutcome::kNoParser) continue;
    // The installed parser calls the dispatcher's other overload with the scan's context. A false
    // result becomes kRefused.
    SetFileSystemParser(
        type, [](DiskHandle& device, PartInfo& partition, std::shared_ptr<FsParseContext> context) {
          FsParseOptions options;
          options.context = std::move(context);
          return ParsePartFileSystem(partition, device, options) ? ParseOutcome::kParsed
                                                                 : ParseOutcome::kRefused;
        });
  }
}

}  // namespace salvor::app
