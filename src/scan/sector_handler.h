// The per-sector work of the examiner: the handlers every sector of a block is offered to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "carving/hit_entry.h"
#include "device/part_info.h"
#include "fs/fs_common.h"
#include "scan/progress.h"
#include "scan/scan_settings.h"

namespace salvor {

struct ScanSession;

// One block while it is examined.
struct BlockContext {
  const uint8_t* data = nullptr;  // 16384 sectors
  uint64_t lba = 0;
  const PartInfo* device = nullptr;
  const ScanSettings* settings = nullptr;
  HitList& hits;
  ScanProgressRecord& counters;
  uint32_t file_records = 0;  // FILE records found in this block
  // The scan's parse context: the NTFS extents already parsed, the index-found files.
  std::shared_ptr<FsParseContext> parse;
  // The scan the block belongs to (null when a block is examined outside a scan).
  ScanSession* session = nullptr;
  // Whether sectors that look like FAT directory entries are classified.
  bool fat_dirs = false;
};

// The signature matcher and the sector classifier plug in here. Sector() runs for every
// sector in order, signature handlers before structure handlers.
class SectorHandler {
 public:
  virtual ~SectorHandler() = default;
  virtual void ScanStarts(const PartInfo& /*device*/, const ScanSettings& /*settings*/) {}
  virtual void Sector(const uint8_t* sector, uint64_t lba, BlockContext& block) = 0;
  // After the block's sectors (deferred hits waiting for this block complete here).
  virtual void BlockDone(BlockContext& /*block*/) {}
  virtual void ScanEnds() {}
};
enum class HandlerStage : uint32_t { kSignatures = 0, kStructures = 1 };
// Each scan gets handlers of its own, made when it starts: a handler keeps what it learns
// during one scan.
using SectorHandlerMaker = std::function<std::shared_ptr<SectorHandler>()>;
void RegisterSectorHandler(HandlerStage stage, SectorHandlerMaker make);
// One handler object that every scan uses.
void RegisterSectorHandler(HandlerStage stage, std::shared_ptr<SectorHandler> handler);
void ClearSectorHandlers();
// The handlers of a new scan, signature handlers first.
std::vector<std::shared_ptr<SectorHandler>> MakeSectorHandlers();

}  // namespace salvor
