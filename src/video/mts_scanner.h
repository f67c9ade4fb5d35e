// Follows the packet stream of camcorder recordings through the whole device while the
// scan reads it, and cuts it into fragments wherever the continuity counters break.
#pragma once

#include <cstdint>
#include <vector>

#include "carving/hit_entry.h"
#include "video/mts_packets.h"

namespace salvor {

// Item codes of the fragments: one that begins at a stream start, and one that does not.
inline constexpr uint8_t kMtsStartFragmentCode = 207;
inline constexpr uint8_t kMtsFragmentCode = 208;

// One run of packets whose counters continue, kept as the annotation of its item.
struct MtsFragment : HitAnnotation {
  bool stream_start = false;
  uint64_t start_lba = 0;
  uint32_t first_packet_offset = 0;  // 0, 64 or 128 bytes into the start sector
  uint64_t length = 0;               // bytes from the start sector to the end of the last packet
  uint64_t end_lba = 0;              // exclusive
  uint32_t last_block_bytes = 0;     // bytes of the last block read that belonged to it
  MtsCounters first_counters = NoCounters();
  MtsCounters last_counters = NoCounters();
  int64_t first_clock = kNoClock;  // program clock references of its first and last
  int64_t last_clock = kNoClock;   // packets that carry one
};

// The fragment item of a hit list, or null.
const MtsFragment* FragmentOf(const HitEntry& item);

// The cursor that walks the device. Buffers arrive in reading order; the cursor keeps
// the bytes it has not finished with, so a block may straddle two buffers.
class MtsScanner {
 public:
  // Shorter runs of packets are not taken for a fragment.
  static constexpr uint32_t kMinRunPackets = 16;

  // One scan buffer: whole sectors from `lba` on. A buffer that does not follow the last
  // one (a sampling or priority read, an unreadable block left out) closes the open
  // fragment at the end of the data in hand and seats the cursor on the new buffer.
  void HandleBuffer(const uint8_t* data, uint64_t bytes, uint64_t lba);
  // End of the data: a fragment still open is recorded with what the data holds of it.
  void Finish();
  // The fragments recorded since the last call, in the order they were found.
  HitList TakeItems();
  uint32_t FragmentCount() const { return count_; }

 private:
  struct View {
    const uint8_t* bytes;
    uint64_t length;  // whole sectors
    uint64_t first_lba;
  };
  uint64_t PositionLba() const { return lba_ + read_offset_ / 512; }
  // One test or one block; false when the view does not hold what it needs. `last`: the
  // view is all there will be, so shorter stretches are tested as they are.
  bool Step(const View& view, bool last);
  bool Search(const View& view, bool last);
  void Close(uint64_t passed_bytes);
  void Seat(uint64_t lba);
  void KeepFrom(const View& view);

  // The cursor: 0 searching, 1 inside a fragment from a stream start, 2 inside another.
  uint32_t state_ = 0;
  uint64_t lba_ = 0;          // where the fragment (or the search) starts
  uint64_t read_offset_ = 0;  // bytes walked from there
  uint32_t first_offset_ = 0;
  MtsCounters first_ = NoCounters();
  MtsCounters last_ = NoCounters();
  PacketRun stream_;  // the walk so far, continued block by block
  int64_t first_clock_ = kNoClock;
  int64_t last_clock_ = kNoClock;

  bool seated_ = false;
  uint64_t data_end_ = 0;      // the sector after the last buffer
  std::vector<uint8_t> kept_;  // the unfinished bytes, from sector kept_lba_ on
  uint64_t kept_lba_ = 0;
  std::vector<uint8_t> joint_;
  HitList items_;
  uint32_t count_ = 0;
};

}  // namespace salvor
