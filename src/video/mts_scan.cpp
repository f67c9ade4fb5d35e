#include "video/mts_scan.h"

#include "device/status_mailbox.h"
#include "scan/progress.h"
#include "video/mts_reassembly.h"
#include "video/mts_scanner.h"

namespace salvor {

namespace {
class MtsStreamHandler final : public VideoStreamHandler {
 public:
  void ScanStarts(ScanSession& /*session*/) override { scanner_ = std::make_unique<MtsScanner>(); }

  void HandleBuffer(VideoBuffer& buffer) override {
    scanner_->HandleBuffer(buffer.data, kBlockDataBytes, buffer.lba);
    Store(buffer.session, scanner_->TakeItems(), &buffer);
    MtsScanRecord record;
    record.total = buffer.session.progress.total;
    record.examined = buffer.session.progress.examined + kBlockSectors;
    record.fragments = scanner_->FragmentCount();
    buffer.session.status->Post(record);
  }

  void ScanEnds(ScanSession& session) override {
    // A stopped scan is not reassembled, but what was found stays in the index.
    scanner_->Finish();
    Store(session, scanner_->TakeItems(), nullptr);
  }

  void Reassemble(ScanSession& session, PartInfo& videos) override {
    HitList items;
    for (const HitList& block : session.found)
      for (const HitEntry& item : block)
        if (FragmentOf(item)) items.push_back(item);
    AddMtsClips(ChainMtsFragments(items), videos);
  }

 private:
  // Each fragment goes into the index under the block of its first sector; the buffer in
  // hand keeps its own block's list until the thread stores it.
  static void Store(ScanSession& session, HitList items, VideoBuffer* buffer) {
    for (HitEntry& item : items) {
      const uint64_t block = item.lba / kBlockSectors;
      if (buffer && block == buffer->lba / kBlockSectors)
        buffer->hits.push_back(std::move(item));
      else if (block < session.found.size())
        session.found[block].push_back(std::move(item));
    }
  }

  std::unique_ptr<MtsScanner> scanner_ = std::make_unique<MtsScanner>();
};
}  // namespace

std::unique_ptr<VideoStreamHandler> MakeMtsStreamHandler(const VideoScanOptions& /*options*/) {
  return std::make_unique<MtsStreamHandler>();
}

}  // namespace salvor
