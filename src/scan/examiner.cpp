#include "scan/examiner.h"

#include <atomic>
#include <cstring>

#include "base/host.h"
#include "base/threads.h"
#include "base/units.h"
#include "fs/fat/fat_relocate.h"
#include "results/result_set.h"
#include "scan/file_run_list.h"
#include "scan/lost_partitions.h"
#include "scan/real_partitions.h"
#include "scan/scan_control.h"
#include "scan/scan_end.h"
#include "scan/sector_handler.h"
#include "scan/signature_stage.h"

namespace salvor {

namespace {

constexpr uint32_t kRingWaitMs = 100;

}  // namespace

bool WantsFillMap(const PartInfo& d) {
  return d.sector_count >= 0x100000 && (d.sector_count & ~uint64_t{0x1FFFFF}) <= 0x5000000;
}

uint8_t SectorFill(const uint8_t* sector) {
  // Find the last non-zero 16-bit word, eight bytes at a time from the end.
  for (int q = 63; q >= 0; --q) {
    uint64_t v;
    std::memcpy(&v, sector + q * 8, sizeof v);
    if (v == 0) continue;
    for (int w = 3; w >= 0; --w) {
      uint16_t word;
      std::memcpy(&word, sector + q * 8 + w * 2, sizeof word);
      if (word != 0) {
        const int words = q * 4 + w + 1;
        return static_cast<uint8_t>(words > 255 ? 255 : words);
      }
    }
  }
  return 0;
}

void ExamineBlock(ScanSession& session, const uint8_t* block,
                  const std::vector<std::shared_ptr<SectorHandler>>& handlers) {
  if (!BlockReadOk(block)) return;
  const uint64_t lba = BlockLba(block);
  const PartInfo& device = session.device;
  HitList hits;
  BlockContext context{block,    lba,
                       &device,  &session.settings,
                       hits,     session.progress,
                       0,        session.fs_context,
                       &session, session.fat_dirs};

  if (!session.fill_map.empty()) {
    const uint64_t first = device.start_lba;
    for (uint32_t i = 0; i < kBlockSectors; ++i) {
      const uint64_t at = lba + i;
      if (at < first || at - first >= session.fill_map.size()) continue;
      session.fill_map.data()[at - first] = SectorFill(block + uint64_t{i} * kSectorSize);
    }
  }
  if (!handlers.empty()) {
    for (uint32_t i = 0; i < kBlockSectors; ++i) {
      const uint8_t* sector = block + uint64_t{i} * kSectorSize;
      for (const auto& handler : handlers) handler->Sector(sector, lba + i, context);
    }
    for (const auto& handler : handlers) handler->BlockDone(context);
  }
  // Each file signature kept in this block counts once, whichever handler found it.
  for (const HitEntry& h : hits)
    if (h.type_code < kFirstMarkCode && h.status != kHitRejected)
      session.progress.Count(h.type_code);

  const ScanSettings& s = session.settings;
  if (OptionOn(s.show_while_scanning) && OptionOn(s.rebuild_from_loose) && !IsPathTarget(device))
    LooseFileRecords(context, session.map);

  const uint64_t block_number = lba / kBlockSectors;
  const bool sampling = session.sampling.load() && !hits.empty();
  if (sampling) SamplingRequests(hits, session.queue, device);
  if (block_number < session.found.size()) session.found[block_number] = std::move(hits);
  // The live list around the block is kept by the scan's signature stage.
  if (OptionOn(s.show_while_scanning))
    for (const auto& handler : session.handlers)
      if (auto* stage = dynamic_cast<SignatureStage*>(handler.get()))
        stage->ShowLiveBlock(session, block_number);
  session.map.Set(block_number, BlockMap::kExamined);

  session.progress.examined += kBlockSectors;
  PostProgress(*session.status, session.progress);
}

namespace {
TypeAccept SelectionAccept(const TypeSelection& selection) {
  if (selection.AllSelected()) return {};
  return
      [selection](uint8_t code) { return code >= kTypeEntryCount || selection.flags[code] != 0; };
}

void InitialProgress(ScanSession& session) {
  ScanProgressRecord& p = session.progress;
  p = ScanProgressRecord{};
  if (IsQuickMode(session.mode)) {
    p.total = session.queued_blocks * kBlockSectors;
    uint64_t examined = 0;
    for (uint64_t lba : session.queued) examined += session.map.Get(lba / kBlockSectors) == 2;
    p.examined = examined * kBlockSectors;
  } else {
    p.total = session.device.sector_count;
    uint64_t examined = 0;
    for (uint64_t b = session.range.first; b <= session.range.end; b += kBlockSectors) {
      examined += session.map.Get(b / kBlockSectors) == BlockMap::kExamined;
      if (b + kBlockSectors < b) break;
    }
    p.examined = examined * kBlockSectors;
  }
  session.at_start = p.examined;
}
}  // namespace

namespace {
// While the end-of-scan parses run, the FAT parser checks deleted files against the fill
// of the sectors this scan examined (through the scan's parse context); sectors of blocks
// never examined do not answer.
class FillTableScope {
 public:
  FillTableScope(const ScanSession& session, std::vector<bool> examined)
      : context_(session.fs_context) {
    if (session.fill_map.empty()) return;
    context_->fat_fill = [map = session.fill_map.data(), size = session.fill_map.size(),
                          first = session.device.start_lba,
                          examined = std::move(examined)](uint64_t lba) -> std::optional<uint8_t> {
      if (lba < first || lba - first >= size) return std::nullopt;
      const uint64_t block = lba / kBlockSectors;
      if (block >= examined.size() || !examined[block]) return std::nullopt;
      return map[lba - first];
    };
  }
  ~FillTableScope() { context_->fat_fill = nullptr; }
  FillTableScope(const FillTableScope&) = delete;
  FillTableScope& operator=(const FillTableScope&) = delete;

 private:
  std::shared_ptr<FsParseContext> context_;
};

std::vector<bool> ExaminedBlocks(const ScanSession& session) {
  std::vector<bool> examined(session.found.size());
  for (size_t b = 0; b < examined.size(); ++b)
    examined[b] = session.map.Get(b) == BlockMap::kExamined;
  return examined;
}
}  // namespace

void ExaminerThread(std::shared_ptr<ScanSession> session) {
  ScanThreadCount counted(*session);
  ThreadScope scope("ExaminerThread");
  InitialProgress(*session);
  PostProgress(*session->status, session->progress);

  session->handlers = MakeSectorHandlers();
  const auto& handlers = session->handlers;
  for (const auto& h : handlers) h->ScanStarts(session->device, session->settings);
  while (!session->StopRequested()) {
    // Checked before the take: once reading has ended, a take that finds nothing means
    // every block has been examined, whatever the state cell says (the user may have
    // paused just as reading ended).
    const bool reading_done = session->reading_finished.load();
    if (const uint8_t* block = session->ring.AcquireRead()) {
      ExamineBlock(*session, block, handlers);
      session->ring.ReleaseRead();
      continue;
    }
    if (reading_done) break;
    session->ring.WaitForBlock(kRingWaitMs);
  }
  for (const auto& h : handlers) h->ScanEnds();

  // The save runs once the reader has stopped taking blocks and this thread examines none,
  // so neither the map nor the hit lists change under it.
  session->reading_finished.wait(false);
  OfferToSaveScan(*session);
  std::vector<bool> examined = ExaminedBlocks(*session);
  session->map.Free();
  session->fs_context->Clear();
  session->file_runs.Clear();

  if (!session->StopRequested()) {
    session->SetState(kScanRunning);
    CurrentHost().EndProcessingStarts();
    session->SleepUnlessStopped(session->services.end_pause_ms);
    // The volumes listed live at the start are listed again in the final results.
    session->starts.Clear();
    std::vector<PartInfo> list;
    {
      FillTableScope fill(*session, std::move(examined));
      RunEndOfScan(*session, list);
    }
    session->partitions = list;
    if (session->results)
      session->results->Rebuild(std::move(list), SelectionAccept(session->settings.types));
    CurrentHost().ScanFinished();
    session->ChangeState(kScanRunning, kScanReadingDone);
  }
}
}  // namespace salvor
