#include <algorithm>
#include <array>
#include <string_view>

#include "base/packed_time.h"
#include "carving/rules/rule_bytes.h"
#include "carving/video_marks.h"

namespace salvor {

namespace {
using size_rules::Be32;
using size_rules::BeUint;

// A fixed sample size repeats at most as often as the sample list of a loaded scan can
// hold entries.
constexpr uint64_t kMaxFixedSamples = 0x100000;
constexpr uint32_t kMinSamples = 5;
constexpr int kMaxDepth = 16;

// Subtracted from a moov's creation time (seconds since 1904-01-01) to give Unix seconds.
// It is the 1904-1970 span (2,082,844,800 s) plus eight hours, so a stamp is read as eight
// hours earlier than UTC: a camera that writes its local clock into this UTC field, on a
// machine eight hours east of UTC, is shown the time its display showed. Kept as it is:
// names and dates of rebuilt videos depend on it.
constexpr int64_t kMovEpochToUnix = 2'082'873'600;

constexpr std::array<std::string_view, 45> kKnownAtoms = {
    "ftyp", "moov", "mvhd", "trak", "tkhd", "edts", "mdia", "mdhd", "hdlr", "minf", "vmhd", "smhd",
    "dinf", "dref", "stbl", "stsd", "stts", "ctts", "stsc", "stsz", "stco", "stss", "stsz", "esds",
    "mp4a", "mp4v", "avc1", "avcC", "wave", "frma", "cmov", "free", "wide", "mdat", "dcom", "cmvd",
    "udta", "meta", "skip", "gmhd", "tref", "gmin", "tmcd", "CNTH", "uuid"};

bool AcceptedType(std::span<const uint8_t> type) {
  const std::string_view name(reinterpret_cast<const char*>(type.data()), 4);
  if (std::find(kKnownAtoms.begin(), kKnownAtoms.end(), name) != kKnownAtoms.end()) return true;
  return std::all_of(type.begin(), type.end(), [](uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool TypeIs(std::span<const uint8_t> type, std::string_view name) {
  return std::equal(type.begin(), type.end(), name.begin());
}

enum class Handler { kOther, kVideo, kSound, kSubtitle };

struct ChunkRun {
  uint32_t first_chunk = 0;  // 0-based
  uint32_t samples_per_chunk = 0;
};

class MoovParser {
 public:
  MoovSummary Run(std::span<const uint8_t> moov) {
    if (moov.size() < 8 || Be32(moov, 0) != moov.size() || !TypeIs(moov.subspan(4, 4), "moov"))
      return {};
    if (!Walk(moov.subspan(8), 0)) return {};
    if (!video_done_ || failed_ || result_.samples.size() != video_sizes_ ||
        result_.samples.size() < kMinSamples)
      return {};
    result_.ok = true;
    return std::move(result_);
  }

 private:
  // False when the walk met something that rejects the whole moov.
  bool Walk(std::span<const uint8_t> body, int depth) {
    if (depth > kMaxDepth) return true;
    size_t pos = 0;
    while (body.size() - pos >= 8 && !failed_) {
      const uint64_t size = Be32(body, pos);
      const auto type = body.subspan(pos + 4, 4);
      // An atom must hold its own header and fit what remains of its parent.
      if (size < 8 || size > body.size() - pos || !AcceptedType(type)) break;
      const auto content = body.subspan(pos + 8, size - 8);
      Atom(type, content, depth);
      pos += size;
    }
    return !failed_;
  }

  void Atom(std::span<const uint8_t> type, std::span<const uint8_t> c, int depth) {
    if (TypeIs(type, "trak")) {
      // Each track's tables are its own.
      ClearTables();
      handler_ = Handler::kOther;
      Walk(c, depth + 1);
    } else if (TypeIs(type, "moov") || TypeIs(type, "mdia") || TypeIs(type, "minf") ||
               TypeIs(type, "udta") || TypeIs(type, "tref") || TypeIs(type, "gmhd") ||
               TypeIs(type, "CNTH")) {
      Walk(c, depth + 1);
    } else if (TypeIs(type, "stbl")) {
      if (video_done_) return;
      ClearTables();
      Walk(c, depth + 1);
      if (handler_ == Handler::kVideo) ComputeOffsets();
    } else if (TypeIs(type, "hdlr")) {
      if (c.size() < 12) return;
      const auto h = c.subspan(8, 4);
      if (TypeIs(h, "vide"))
        handler_ = Handler::kVideo;
      else if (TypeIs(h, "soun"))
        handler_ = Handler::kSound;
      else if (TypeIs(h, "subp"))
        handler_ = Handler::kSubtitle;
      else if (!TypeIs(h, "alis") && !TypeIs(h, "url "))
        handler_ = Handler::kOther;
    } else if (TypeIs(type, "mvhd") || TypeIs(type, "mdhd")) {
      if (c.size() < 20 || Be32(c, 0) != 0) return;
      result_.created = PackUnixTime(int64_t{Be32(c, 4)} - kMovEpochToUnix);
      const uint32_t scale = Be32(c, 12);
      result_.seconds = scale == 0 ? 0 : Be32(c, 16) / scale;
    } else if (TypeIs(type, "stco") || TypeIs(type, "co64")) {
      const size_t width = TypeIs(type, "stco") ? 4 : 8;
      if (c.size() < 8) return;
      const uint64_t count = Be32(c, 4);
      if (count > (c.size() - 8) / width) return Fail();
      for (uint64_t i = 0; i < count; ++i)
        chunk_offsets_.push_back(static_cast<uint32_t>(BeUint(c, 8 + i * width, width)));
    } else if (TypeIs(type, "stsc")) {
      if (c.size() < 8) return;
      const uint64_t count = Be32(c, 4);
      if (count > (c.size() - 8) / 12) return Fail();
      for (uint64_t i = 0; i < count; ++i) {
        const uint32_t first = Be32(c, 8 + i * 12);
        // First chunks count from 1 and strictly ascend.
        if (first == 0 || (!runs_.empty() && first - 1 <= runs_.back().first_chunk)) return Fail();
        runs_.push_back({first - 1, Be32(c, 12 + i * 12)});
      }
    } else if (TypeIs(type, "stsz")) {
      if (c.size() < 12) return;
      const uint32_t fixed = Be32(c, 4);
      const uint64_t count = Be32(c, 8);
      if (fixed == 0) {
        if (count > (c.size() - 12) / 4) return Fail();
        for (uint64_t i = 0; i < count; ++i) sizes_.push_back(Be32(c, 12 + i * 4));
      } else {
        if (count > kMaxFixedSamples) return Fail();
        sizes_.insert(sizes_.end(), count, fixed);
      }
    }
  }

  void Fail() { failed_ = true; }

  void ClearTables() {
    runs_.clear();
    sizes_.clear();
    chunk_offsets_.clear();
  }

  void ComputeOffsets() {
    if (runs_.empty() || sizes_.empty() || chunk_offsets_.empty()) return;
    if (runs_.back().first_chunk >= chunk_offsets_.size()) return;
    SampleOffsetList& out = result_.samples;
    out.clear();
    size_t sample = 0;
    for (size_t r = 0; r < runs_.size() && sample < sizes_.size(); ++r) {
      const uint64_t end_chunk =
          r + 1 < runs_.size() ? std::min<uint64_t>(runs_[r + 1].first_chunk, chunk_offsets_.size())
                               : chunk_offsets_.size();
      for (uint64_t chunk = runs_[r].first_chunk; chunk < end_chunk; ++chunk) {
        uint64_t offset = chunk_offsets_[chunk];
        for (uint32_t k = 0; k < runs_[r].samples_per_chunk && sample < sizes_.size(); ++k) {
          if (offset > UINT32_MAX) return Fail();
          out.push_back(static_cast<uint32_t>(offset));
          offset += sizes_[sample++];
        }
        if (sample >= sizes_.size()) break;
      }
    }
    video_sizes_ = sizes_.size();
    result_.sizes = sizes_;
    video_done_ = true;
  }

  Handler handler_ = Handler::kOther;
  std::vector<ChunkRun> runs_;
  std::vector<uint32_t> sizes_;
  std::vector<uint32_t> chunk_offsets_;
  size_t video_sizes_ = 0;
  bool video_done_ = false;
  bool failed_ = false;
  MoovSummary result_;
};
}  // namespace

MoovSummary ParseMoov(std::span<const uint8_t> moov) {
  return MoovParser().Run(moov);
}

}  // namespace salvor
