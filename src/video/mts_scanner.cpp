#include "video/mts_scanner.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace salvor {

namespace {
// A fragment ending this far into a sector has its last packet cut there: the sector
// belongs to it. Nearer the start, the packet that passed was the one that straddled
// the cut and the sector belongs to what follows.
constexpr uint64_t kLastSectorKeep = 319;
// Bytes every test of a new fragment may read: a block from the last phase.
constexpr uint64_t kTestBytes = kMtsBlockBytes + kMtsPhases.back();
// The new buffer's head that is joined to the kept bytes: enough for any block that starts
// in the kept bytes.
constexpr uint64_t kJointHead = kTestBytes + 512;

bool IsStreamStart(const uint8_t* p) {
  return p[0] <= 1 && p[4] == 0x47 && p[5] == 0x40 && p[6] == 0x00 && p[7] == 0x10;
}
}  // namespace

const MtsFragment* FragmentOf(const HitEntry& item) {
  if (item.type_code != kMtsStartFragmentCode && item.type_code != kMtsFragmentCode) return nullptr;
  return dynamic_cast<const MtsFragment*>(item.annotation.get());
}

void MtsScanner::Seat(uint64_t lba) {
  state_ = 0;
  lba_ = lba;
  read_offset_ = 0;
  first_offset_ = 0;
  first_ = last_ = NoCounters();
  first_clock_ = last_clock_ = kNoClock;
  stream_ = PacketRun{};
  seated_ = true;
  data_end_ = lba;
  kept_.clear();
  kept_lba_ = lba;
}

void MtsScanner::HandleBuffer(const uint8_t* data, uint64_t bytes, uint64_t lba) {
  bytes -= bytes % 512;
  if (data == nullptr || bytes == 0) return;
  if (seated_ && lba != data_end_) Finish();
  if (!seated_) Seat(lba);
  const View whole{data, bytes, lba};
  if (!kept_.empty()) {
    // The kept bytes and the head of the new buffer, until the cursor has moved into the
    // new buffer; from there it reads the buffer in place.
    const uint64_t head = std::min(bytes, kJointHead);
    joint_.assign(kept_.begin(), kept_.end());
    joint_.insert(joint_.end(), data, data + head);
    const View joint{joint_.data(), joint_.size(), kept_lba_};
    const bool all_in_joint = head == bytes;
    while ((all_in_joint || PositionLba() < lba) && Step(joint, false)) {
    }
    if (all_in_joint) {
      data_end_ = lba + bytes / 512;
      KeepFrom(joint);
      return;
    }
    // The joint holds a whole block past any kept position, so the cursor is in the new
    // buffer by now; should it not be, the search starts afresh there.
    if (PositionLba() < lba) Seat(lba);
  }
  while (Step(whole, false)) {
  }
  data_end_ = lba + bytes / 512;
  KeepFrom(whole);
}

void MtsScanner::KeepFrom(const View& view) {
  const uint64_t from = std::max(PositionLba(), view.first_lba);
  const uint64_t end = view.first_lba + view.length / 512;
  std::vector<uint8_t> kept;
  if (from < end) kept.assign(view.bytes + (from - view.first_lba) * 512, view.bytes + view.length);
  kept_ = std::move(kept);
  kept_lba_ = from;
}

void MtsScanner::Finish() {
  if (!seated_) return;
  if (!kept_.empty()) {
    const std::vector<uint8_t> rest = std::move(kept_);
    const View view{rest.data(), rest.size(), kept_lba_};
    while (Step(view, true)) {
    }
  }
  if (state_ != 0) Close(0);
  seated_ = false;
  state_ = 0;
  kept_.clear();
}

bool MtsScanner::Step(const View& view, bool last) {
  if (state_ == 0) return Search(view, last);
  const uint64_t at_sector = PositionLba();
  const uint64_t view_end = view.first_lba + view.length / 512;
  if (at_sector < view.first_lba || at_sector >= view_end) return false;
  const uint64_t rel = (at_sector - view.first_lba) * 512 + read_offset_ % 512;
  if (rel >= view.length) return false;
  const uint64_t left = view.length - rel;
  if (left < kMtsBlockBytes && !last) return false;
  PacketRun run = stream_;
  run.packets = 0;
  run.first_clock = first_clock_;
  run.last_clock = last_clock_;
  // At the very end of the data a packet cut short still counts (its counter continues in
  // whatever holds the rest of it), but the fragment ends with the data.
  WalkPackets(view.bytes + rel, std::min<uint64_t>(left, kMtsBlockBytes), kMtsBlockPackets,
              CounterStart::kAny, run, last);
  first_ = run.first;
  last_ = run.last;
  first_clock_ = run.first_clock;
  last_clock_ = run.last_clock;
  stream_ = run;
  if (run.packets == kMtsBlockPackets) {
    read_offset_ += kMtsBlockBytes;
    return true;
  }
  Close(std::min<uint64_t>(uint64_t{run.packets} * kMtsPacketBytes, left));
  return true;
}

bool MtsScanner::Search(const View& view, bool last) {
  const uint64_t view_end = view.first_lba + view.length / 512;
  uint64_t s = std::max(lba_, view.first_lba);
  // Sectors without packet sync are skipped; the test of a sector reads a little of the next.
  while (s < view_end && (s - view.first_lba) * 512 + kSyncTestBytes <= view.length &&
         !SectorHasPacketSync(view.bytes + (s - view.first_lba) * 512))
    ++s;
  lba_ = s;
  read_offset_ = 0;
  if (s >= view_end || (s - view.first_lba) * 512 + kSyncTestBytes > view.length) return false;
  const uint8_t* at = view.bytes + (s - view.first_lba) * 512;
  const uint64_t left = (view_end - s) * 512;
  if (left < kTestBytes && !last) return false;

  // A stream start: a PAT with its payload start first, every stream's counters from 0.
  if (IsStreamStart(at)) {
    PacketRun run;
    WalkPackets(at, std::min<uint64_t>(left, kMtsBlockBytes), kMtsBlockPackets, CounterStart::kZero,
                run);
    if (run.packets >= kMinRunPackets) {
      state_ = 1;
      first_offset_ = 0;
      first_ = {0, 0, 0, 0};
      last_ = run.last;
      first_clock_ = run.first_clock;
      last_clock_ = run.last_clock;
      stream_ = run;
      stream_.first = first_;
      if (run.packets == kMtsBlockPackets) {
        read_offset_ = kMtsBlockBytes;
      } else {
        Close(uint64_t{run.packets} * kMtsPacketBytes);
      }
      return true;
    }
  }
  // A continuation at one of the three phases.
  for (uint32_t phase : kMtsPhases) {
    if (phase + 2 * kMtsPacketBytes > left) break;
    if (at[phase + 4] != 0x47 || at[phase + 4 + kMtsPacketBytes] != 0x47) continue;
    PacketRun run;
    WalkPackets(at + phase, std::min<uint64_t>(left - phase, kMtsBlockBytes), kMtsBlockPackets,
                CounterStart::kAny, run);
    // A run that meets none of the followed streams is not part of a recording.
    if (run.packets < kMinRunPackets || run.first == NoCounters()) continue;
    state_ = 2;
    first_offset_ = phase;
    first_ = run.first;
    last_ = run.last;
    first_clock_ = run.first_clock;
    last_clock_ = run.last_clock;
    stream_ = run;
    read_offset_ = phase;
    if (run.packets == kMtsBlockPackets) {
      read_offset_ += kMtsBlockBytes;
    } else {
      Close(uint64_t{run.packets} * kMtsPacketBytes);
    }
    return true;
  }
  lba_ = s + 1;
  return true;
}

void MtsScanner::Close(uint64_t passed_bytes) {
  // The walked bytes already hold the first packet's offset in the start sector.
  const uint64_t length = read_offset_ + passed_bytes;
  auto fragment = std::make_shared<MtsFragment>();
  fragment->stream_start = state_ == 1;
  fragment->start_lba = lba_;
  fragment->first_packet_offset = first_offset_;
  fragment->length = length;
  fragment->end_lba = lba_ + length / 512 + (length % 512 > kLastSectorKeep ? 1 : 0);
  fragment->last_block_bytes = static_cast<uint32_t>(passed_bytes);
  fragment->first_counters = first_;
  fragment->last_counters = last_;
  fragment->first_clock = first_clock_;
  fragment->last_clock = last_clock_;
  items_.push_back(HitEntry{state_ == 1 ? kMtsStartFragmentCode : kMtsFragmentCode, kHitRejected,
                            lba_, length, std::move(fragment)});
  ++count_;
  lba_ += length / 512;
  read_offset_ = 0;
  first_offset_ = 0;
  first_ = last_ = NoCounters();
  first_clock_ = last_clock_ = kNoClock;
  stream_ = PacketRun{};
  state_ = 0;
}

HitList MtsScanner::TakeItems() {
  HitList out;
  out.swap(items_);
  return out;
}

}  // namespace salvor
