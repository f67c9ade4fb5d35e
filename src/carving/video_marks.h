// What the MP4/MOV video scan records beside each mark: where a moov's video samples lie
// in its file, where an mdat header is, and where video samples seem to begin on the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "carving/hit_entry.h"

namespace salvor {

// Mark codes of the MP4/MOV scan.
inline constexpr uint8_t kMarkFtyp = 200;
inline constexpr uint8_t kMarkMoov = 201;
inline constexpr uint8_t kMarkMdat = 202;
inline constexpr uint8_t kMarkComputedRun = 203;
inline constexpr uint8_t kMarkSample20 = 204;
inline constexpr uint8_t kMarkSample02 = 205;
inline constexpr uint8_t kMarkSample01 = 206;

// Offsets (from a file's start, or from a mark's first sector) of sample starts.
using SampleOffsetList = std::vector<uint32_t>;

struct SampleOffsetSet : HitAnnotation {
  std::vector<SampleOffsetList> lists;
};

struct MdatInfo : HitAnnotation {
  uint64_t position = 0;  // absolute byte position of the mdat header
  uint64_t size = 0;      // the atom size (the extended size when the short one is 1)
};

struct MoovInfo : HitAnnotation {
  uint64_t position = 0;  // absolute byte position of the moov atom
  uint32_t size = 0;
  uint32_t created = 0;      // packed local time
  uint32_t seconds = 0;      // duration
  SampleOffsetList samples;  // file offsets of the video samples, in sample order
  SampleOffsetList sizes;    // their sizes
};

// What a moov atom says of its video track.
struct MoovSummary {
  bool ok = false;
  uint32_t created = 0;  // packed local time
  uint32_t seconds = 0;
  SampleOffsetList samples;
  SampleOffsetList sizes;
};

// Parses a whole moov atom (header included). The tables are outside input: every atom
// must fit its parent, every count its atom, and a video track with fewer than five
// samples, tables that disagree or chunk runs out of order make it fail.
MoovSummary ParseMoov(std::span<const uint8_t> moov);

// Whether a unit the computed-run rule takes starts at `at`: a plausible length that fits
// the `spanLength` bytes of the span, and a unit header byte.
bool UnitStartsAt(std::span<const uint8_t> span, uint64_t spanLength, uint64_t at);

// Unit chains in a 32 MiB span (the computed-run rule): lists of at least five positions,
// relative to the span's start, where length-prefixed units follow each other.
std::vector<SampleOffsetList> FindUnitChains(std::span<const uint8_t> span);
// The same from the span's first bytes only: a unit is tested by its length and header
// byte, and its length against the `spanLength` bytes the span holds, so the bytes
// after the positions examined (the span's first 8 MiB) are never read.
std::vector<SampleOffsetList> FindUnitChains(std::span<const uint8_t> head, uint64_t spanLength);

}  // namespace salvor
