// The signature stage of the scan: every sector is matched against the known file
// signatures before the structure classifier sees it; the hits become carved files, live
// while the scan runs and in the carved-file table at its end.
#pragma once

#include <functional>
#include <memory>

#include "carving/carved_files.h"
#include "carving/carver.h"
#include "scan/pipeline.h"

namespace salvor {

class SignatureStage final : public SectorHandler {
 public:
  // `measure_fat_tables`: whether FAT32 table hits are measured here (otherwise another
  // handler records them).
  explicit SignatureStage(bool measure_fat_tables = true);
  SignatureStage(const SignatureStage&) = delete;
  SignatureStage& operator=(const SignatureStage&) = delete;

  void ScanStarts(const PartInfo& device, const ScanSettings& settings) override;
  void Sector(const uint8_t* sector, uint64_t lba, BlockContext& block) override;
  void BlockDone(BlockContext& block) override;
  void ScanEnds() override;

  // The live list around an examined block: the hit before it, its own hits and the hit
  // after it; the last is kept back, since its size may depend on what follows.
  void ShowLiveBlock(ScanSession& session, uint64_t block);
  // While the scan looks only for photo and video fragments, only those are listed live.
  void SetFragmentMode(bool on) { fragment_mode_ = on; }
  // Where the hit list of an examined block is kept (null: nowhere); by default the
  // block's session's.
  using BlockLists = std::function<HitList*(uint64_t block)>;
  void SetBlockLists(BlockLists lists) { lists_ = std::move(lists); }

  const Carver& State() const { return carver_; }

 private:
  bool LivePasses(uint32_t code) const;
  void Finish(const CarvedHit& hit, BlockContext& block);

  Carver carver_;
  CarvedFileAdder live_;
  // The result set of the scan being examined, for the live list.
  ResultSet* live_results_ = nullptr;
  BlockLists lists_;
  bool measure_fat_tables_;
  bool show_live_ = true;
  bool show_all_ = true;
  TypeSelection types_ = TypeSelection::AllOn();  // the file types this scan keeps
  bool fragment_mode_ = false;
};

// The FAT parser's test of what starts in a relocated cluster, by the file signatures.
void ConnectCarving();

}  // namespace salvor
