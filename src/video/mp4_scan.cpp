#include "video/mp4_scan.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/diagnostics.h"
#include "base/format.h"
#include "base/packed_time.h"
#include "base/strings.h"
#include "base/texts.h"
#include "carving/carver.h"
#include "carving/size_rules.h"
#include "carving/video_marks.h"
#include "results/node_table.h"
#include "results/result_set.h"
#include "video/mp4_rebuild.h"

namespace salvor {

namespace {
constexpr uint32_t kLastPosition = 0x7FFFFC;
constexpr uint32_t kSpanBytes = 0x1FFFE00;
constexpr uint8_t kJpegCode = 46;
constexpr uint8_t kTiffCode = 51;

uint32_t Be32At(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool PhotoStart(const uint8_t* s) {
  if (s[0] == 0xFF && s[1] == 0xD8 && s[2] == 0xFF) return true;
  return (s[0] == 'I' && s[1] == 'I' && s[2] == 0x2A && s[3] == 0) ||
         (s[0] == 'M' && s[1] == 'M' && s[2] == 0 && s[3] == 0x2A);
}

std::shared_ptr<const HitAnnotation> OneList(SampleOffsetList positions) {
  auto set = std::make_shared<SampleOffsetSet>();
  set->lists.push_back(std::move(positions));
  return set;
}

class Mp4StreamHandler final : public VideoStreamHandler {
 public:
  explicit Mp4StreamHandler(const VideoScanOptions& options) : options_(options) {}

  void ScanStarts(ScanSession& /*session*/) override { carver_.Prepare(); }
  void ScanEnds(ScanSession& /*session*/) override { carver_.Release(); }

  void HandleBuffer(VideoBuffer& buffer) override {
    const uint8_t* data = buffer.data;
    const uint64_t lba = buffer.lba;
    HitList& hits = buffer.hits;
    SampleOffsetList s20, s02, s01;
    const auto& samples = options_.samples;
    const bool markers = samples.sample20 || samples.sample02 || samples.sample01;
    // An ftyp counts only at a sector's start, where it is looked for directly; the other
    // names start with 'm': the positions i whose byte i + 4 is an 'm' are found with
    // memchr, in order, and only they are looked at.
    const uint8_t* names = data + 4;
    constexpr size_t kNameEnd = size_t{kLastPosition} + 1;
    auto next_m_from = [names](size_t from) {
      const void* at = std::memchr(names + from, 'm', kNameEnd - from);
      return at ? static_cast<size_t>(static_cast<const uint8_t*>(at) - names) : kNameEnd;
    };
    size_t next_m = next_m_from(0);
    for (uint32_t begin = 0; begin <= kLastPosition; begin += 512) {
      if (PhotoStart(data + begin)) {
        const uint8_t code = carver_.HandleSector(data, lba, begin / 512, hits);
        if (code != kNoTypeCode && code != kJpegCode && code != kTiffCode && !hits.empty() &&
            hits.back().type_code == code)
          hits.pop_back();
      }
      const size_t end = std::min<size_t>(begin + 512, kNameEnd);
      if (names[begin] == 'f') AtomAt(buffer, begin);
      while (next_m < end) {
        AtomAt(buffer, static_cast<uint32_t>(next_m));
        next_m = next_m_from(next_m + 1);
      }
      if (!markers) continue;
      for (size_t i = begin; i < end; ++i) {
        const uint8_t* p = data + i;
        const uint32_t v = Be32At(p);
        if (samples.sample20 && i % 4 == 0 && (v == 32 || v == 36 || v == 40))
          s20.push_back(static_cast<uint32_t>(i));
        if (samples.sample02 && v == 2) s02.push_back(static_cast<uint32_t>(i));
        if (samples.sample01 && p[0] == 0 && p[1] == 0 && p[2] == 1)
          s01.push_back(static_cast<uint32_t>(i));
      }
    }
    if (samples.sample_size) {
      const PartInfo& device = buffer.session.device;
      const uint64_t device_end = device.start_lba + device.sector_count;
      uint64_t length = kSpanBytes;
      // Near the device's end the span is shorter; like the full one it stops a sector
      // short of its last.
      if (device_end > lba + 1 && (device_end - lba) * 512 <= length)
        length = (device_end - lba - 1) * 512;
      // The units that start in this buffer are told by their length and header byte
      // alone, tested against the span's length: the buffer in hand is all it takes, and
      // no later buffer has to be held for it.
      auto set = std::make_shared<SampleOffsetSet>();
      set->lists = FindUnitChains({data, kBlockDataBytes}, length);
      const bool found = !set->lists.empty();
      hits.push_back(HitEntry{kMarkComputedRun, found ? kHitSized : kHitRejected, lba, 0,
                              found ? std::move(set) : nullptr});
    }
    if (!s20.empty()) hits.push_back(HitEntry{kMarkSample20, kHitSized, lba, 0, OneList(s20)});
    if (!s02.empty()) hits.push_back(HitEntry{kMarkSample02, kHitSized, lba, 0, OneList(s02)});
    if (!s01.empty()) hits.push_back(HitEntry{kMarkSample01, kHitSized, lba, 0, OneList(s01)});
  }

  // The ftyp, moov or mdat item at byte i of the buffer, when one stands there.
  void AtomAt(VideoBuffer& buffer, uint32_t i) {
    const uint8_t* p = buffer.data + i;
    const uint64_t lba = buffer.lba;
    const uint32_t v = Be32At(p);
    if (v == 0) return;
    HitList& hits = buffer.hits;
    if (i % 512 == 0 && v <= 510 && std::memcmp(p + 4, "ftyp", 4) == 0) {
      hits.push_back(HitEntry{kMarkFtyp, 0, lba + i / 512, v, nullptr});
      ++buffer.session.progress.files_found;
    } else if (v < kMaxMoovSize && std::memcmp(p + 4, "moov", 4) == 0) {
      CarvedHit hit;
      hit.type_code = kMarkMoov;
      hit.lba = lba + i / 512;
      hit.read_offset = i % 512;
      const uint32_t status = RunSizeRule(hit, HitData{buffer.data, kBlockDataBytes, lba});
      if (status == kHitDeferred) carver_.Defer(hit);
      hits.push_back(HitEntry{kMarkMoov, static_cast<uint8_t>(status), hit.lba, 0, hit.mark});
    } else if (std::memcmp(p + 4, "mdat", 4) == 0) {
      auto info = std::make_shared<MdatInfo>();
      info->position = lba * 512 + i;
      info->size = v;
      if (v == 1 && i + 16 <= kBlockDataBytes)
        info->size = (uint64_t{Be32At(p + 8)} << 32) | Be32At(p + 12);
      hits.push_back(HitEntry{kMarkMdat, kHitSized, lba + i / 512, 0, std::move(info)});
    }
  }

  void BufferStored(VideoBuffer& buffer) override {
    ScanSession& session = buffer.session;
    carver_.CompleteDeferredHits(buffer.data, buffer.lba, [&session](const CarvedHit& hit) {
      UpdateFoundEntry(session, hit);
    });
  }

  void Reassemble(ScanSession& session, PartInfo& videos) override {
    ReassembleVideos(session, videos);
  }

 private:
  // A deferred moov or computed run has finished: its entry in the index takes the result.
  static void UpdateFoundEntry(ScanSession& session, const CarvedHit& hit) {
    const uint64_t block = hit.lba / kBlockSectors;
    if (block >= session.found.size()) return;
    for (HitEntry& e : session.found[block]) {
      if (e.lba != hit.lba || e.type_code != hit.type_code) continue;
      if (hit.type_code == kMarkMoov && e.status != kHitDeferred) continue;
      e.status = static_cast<uint8_t>(hit.status == kHitSized ? kHitSized : kHitRejected);
      e.annotation = hit.status == kHitSized ? hit.mark : nullptr;
      return;
    }
  }

  VideoScanOptions options_;
  Carver carver_;
};
}  // namespace

std::unique_ptr<VideoStreamHandler> MakeMp4StreamHandler(const VideoScanOptions& options) {
  return std::make_unique<Mp4StreamHandler>(options);
}

}  // namespace salvor
