/*
 * Runs every scanned sector through the carver and turns its sized hits into carved-file entries.
 * ScanStarts prepares the carver and reads the scan's options. Sector passes each sector with its
 * block's data and hit list. BlockDone completes the hits the carver deferred: Finish updates the
 * waiting entry in whichever block list holds it and may list the file live. ShowLiveBlock lists
 * an examined block's hits together with one neighbouring hit on each side. live_results_ is set
 * before each live add, and the adder's callback returns 0 while it is null.
 */
#include "scan/signature_stage.h"

#include <algorithm>

#include "carving/catalogue.h"
#include "carving/signature_matcher.h"
#include "fs/fat/fat_relocate.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "scan/real_partitions.h"

namespace salvor {

namespace {
bool SelectedType(const TypeSelection& selection, uint32_t code) {
  // Codes at or above kTypeEntryCount have no flag and always pass; other codes pass only when
  // their flag is set.
  return code >= kTypeEntryCount || selection.flags[code] != 0;
}

uint64_t RegionEnd(const PartInfo& device) {
  // The sector one past the region; `inside` in ShowLiveBlock compares with <=, so a hit at
  // exactly this sector also counts as inside.
  return device.start_lba + device.sector_count;
}
}  // namespace

SignatureStage::SignatureStage(bool measure_fat_tables)
    : live_([this](FileNode node) -> uint32_t {
        // While no result set is current, nothing is added and 0 is returned.
        return live_results_ ? live_results_->AddCarvedFile(std::move(node)) : 0;
      }),
      measure_fat_tables_(measure_fat_tables) {}

void SignatureStage::ScanStarts(const PartInfo&, const ScanSettings& settings) {
  carver_.Prepare();
  live_.Reset();
  show_all_ = OptionOn(settings.show_all_files);
  types_ = settings.types;
  show_live_ = OptionOn(settings.show_while_scanning);
}

void SignatureStage::ScanEnds() {
  carver_.Release();
}

void SignatureStage::Sector(const uint8_t* sector, uint64_t lba, BlockContext& block) {
  // The FAT32 table test is the one rule that can be costly; skip it when another
  // handler owns those hits.
  if (!measure_fat_tables_ && sector[0] == 0xF8) return;
  // The sector's place within its block, e.g. lba 1030 in a block starting at 1024 gives index 6.
  const uint64_t index = lba - block.lba;
  // The files found are counted once per block by the pipeline, over the hits kept.
  carver_.HandleSector(block.data, block.lba, static_cast<uint32_t>(index), block.hits);
}

bool SignatureStage::LivePasses(uint32_t code) const {
  return (show_all_ || FragmentFilterPasses(code, fragment_mode_)) && SelectedType(types_, code);
}

void SignatureStage::BlockDone(BlockContext& block) {
  // Set before the deferred hits complete, because Finish may add live files through live_'s
  // callback.
  live_results_ = block.session ? block.session->results : nullptr;
  carver_.CompleteDeferredHits(block.data, block.lba,
                               [this, &block](const CarvedHit& hit) { Finish(hit, block); });
}

// The entry recorded when the hit began to wait takes the rule's final word, so the
// carved-file table at the end shows what was listed live.
void SignatureStage::Finish(const CarvedHit& hit, BlockContext& block) {
  if (hit.type_code > kNoTypeCode) return;
  HitList* list = nullptr;
  // A hit inside the current block uses that block's list; otherwise the SetBlockLists callback is
  // used, else the session's list by block number, and a block number past the session's lists
  // leaves no list.
  if (hit.lba >= block.lba && hit.lba - block.lba < kCarveBlockSectors) {
    list = &block.hits;
  } else if (lists_) {
    list = lists_(hit.lba / kCarveBlockSectors);
  } else if (block.session) {
    // The session outlives its scan threads, which are the only callers.
    const uint64_t number = hit.lba / kCarveBlockSectors;
    if (number < block.session->found.size()) list = &block.session->found[number];
  }
  if (list) {
    auto entry = std::find_if(list->begin(), list->end(), [&](const HitEntry& e) {
      return e.lba == hit.lba && e.status == kHitDeferred;
    });
    if (entry != list->end()) {
      entry->type_code = static_cast<uint8_t>(hit.type_code);
      entry->status = static_cast<uint8_t>(hit.status);
      entry->size = hit.size;
      entry->annotation = hit.annotation;
    } else if (hit.status == kHitSized) {
      auto at = std::find_if(list->begin(), list->end(),
                             [&](const HitEntry& e) { return e.lba > hit.lba; });
      list->insert(at, HitEntry{static_cast<uint8_t>(hit.type_code), kHitSized, hit.lba, hit.size,
                                hit.annotation});
    }
  }
  if (show_live_ && hit.status == kHitSized && hit.type_code < kFirstMarkCode &&
      LivePasses(hit.type_code))
    live_.AddHitAsFile(hit.type_code, hit.lba, hit.size, hit.annotation);
}

void SignatureStage::ShowLiveBlock(ScanSession& session, uint64_t block) {
  if (block >= session.found.size()) return;
  live_results_ = session.results;
  const PartInfo& device = session.device;
  const auto inside = [&](const HitEntry& e) {
    return e.lba >= device.start_lba && e.lba <= RegionEnd(device);
  };
  HitList live;
  // The previous block's last hit is included only if it lies inside the device region.
  if (block > 0 && !session.found[block - 1].empty() && inside(session.found[block - 1].back()))
    live.push_back(session.found[block - 1].back());
  live.insert(live.end(), session.found[block].begin(), session.found[block].end());
  if (block + 1 < session.found.size() && !session.found[block + 1].empty() &&
      inside(session.found[block + 1].front()))
    live.push_back(session.found[block + 1].front());
  if (live.empty()) return;
  // Hits at lbas already known as file starts are removed before the remaining sizes are resolved.
  DiscardKnownStarts(live, [&session](uint64_t lba) { return session.starts.IsFileStart(lba); });
  ResolveUnknownSizes(live, RegionEnd(device));
  // The last entry is held back because its size may depend on hits not yet examined.
  live.pop_back();
  live_.AddHitsAsFiles(live, [this](uint32_t code) { return LivePasses(code); });
}

void ConnectCarving() {
  // The FAT parser tells relocated clusters apart by what starts in them.
  SetFatSectorClassifier([](std::span<const uint8_t> sector) -> uint8_t {
    // Anything shorter than a sector gets no type; each call uses a fresh SignatureMemory, so no
    // matcher state carries over from one cluster to the next.
    if (sector.size() < 512) return kNoTypeCode;
    SignatureMemory memory;
    return MatchSignature(sector.data(), 0, memory);
  });
}

}  // namespace salvor
