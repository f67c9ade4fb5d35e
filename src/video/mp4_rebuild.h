// Rebuilding MP4/MOV videos at the end of a video scan: each moov's sample offsets are
// aligned with the sample positions found on the disk, the file's head is located, and
// the video becomes a list of disk extents.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "carving/video_marks.h"
#include "scan/pipeline.h"

namespace salvor {

// The disk byte position of every sample of a moov (`offsets`, file offsets in sample
// order) found in the sorted candidate positions `positions`; nullopt when too few line
// up. `used` receives the positions that were found, `found` which samples they were.
std::optional<std::vector<uint64_t>> AlignSamples(const SampleOffsetList& offsets,
                                                  const std::vector<uint64_t>& positions,
                                                  std::vector<uint64_t>* used = nullptr,
                                                  std::vector<bool>* found = nullptr);

struct VideoExtent {
  uint64_t lba = 0;
  uint64_t sectors = 0;
  bool operator==(const VideoExtent&) const = default;
};

// What the head search found for one video.
struct VideoLayout {
  uint64_t ftyp_lba = 0;
  uint32_t ftyp_size = 0;
  uint64_t mdat_position = 0;
  uint64_t mdat_size = 0;
  uint64_t moov_position = 0;
  uint32_t moov_size = 0;
  bool fast_start = false;  // ftyp, moov, then mdat
};

// A stretch of disk bytes [first, end).
struct DiskRange {
  uint64_t first = 0;
  uint64_t end = 0;
  bool operator==(const DiskRange&) const = default;
};

// The extents of a video whose samples lie at `disk` (file offsets `offsets`), and its
// exact length in bytes; nullopt when an extent would be empty or run backwards.
// `settled`: the disk bytes of the extents that are the video's whatever boundary is
// taken at each joint among those its cost allows (sorted).
struct VideoPieces {
  std::vector<VideoExtent> extents;
  uint64_t length = 0;
  std::vector<DiskRange> settled;
};
// Where the data jumps between two samples, the earlier run ends at a cluster boundary
// between them and the later run takes over there. `foreign` weighs what speaks against
// a disk byte range being this video's (other videos' samples, disk another video
// certainly holds); the boundary whose two runs weigh least is taken, the roundest file
// offset among them when nothing else tells them apart. A boundary that weighs kConflict or
// more gives a cluster to this video that another one certainly holds.
using ForeignSamples = std::function<uint64_t(uint64_t first, uint64_t end)>;
inline constexpr uint64_t kConflict = uint64_t{1} << 32;
std::optional<VideoPieces> BuildVideoExtents(const SampleOffsetList& offsets,
                                             const std::vector<uint64_t>& disk,
                                             const VideoLayout& layout,
                                             const ForeignSamples& foreign = {},
                                             const std::vector<bool>& found = {});

// The end-of-scan step: every moov of the session's found-item index that can be placed
// becomes a file under the `mov` folder of `videos`; photos found during the scan follow.
void ReassembleVideos(ScanSession& session, PartInfo& videos);

}  // namespace salvor
