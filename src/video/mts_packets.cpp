#include "video/mts_packets.h"

namespace salvor {

namespace {
constexpr uint8_t kSync = 0x47;

// The followed stream a PID belongs to, or none.
std::optional<size_t> FollowedIndex(uint16_t pid) {
  for (size_t i = 0; i < kMtsFollowedPids.size(); ++i)
    if (kMtsFollowedPids[i] == pid) return i;
  return std::nullopt;
}
}  // namespace

bool SectorHasPacketSync(const uint8_t* sector) {
  // The third packet of the last phase begins in the next sector: 517 bytes are read.
  for (uint32_t phase : kMtsPhases) {
    if (sector[4 + phase] == kSync && sector[4 + phase + kMtsPacketBytes] == kSync &&
        sector[4 + phase + 2 * kMtsPacketBytes] == kSync)
      return true;
  }
  return false;
}

int64_t PacketClock(const uint8_t* p) {
  // Transport header at 4..7; an adaptation field (control bit 0x20) of at least 7 bytes
  // whose flags carry the PCR bit.
  if ((p[7] & 0x20) == 0 || p[8] < 7 || (p[9] & 0x10) == 0) return kNoClock;
  return (int64_t{p[10]} << 25) | (int64_t{p[11]} << 17) | (int64_t{p[12]} << 9) |
         (int64_t{p[13]} << 1) | (p[14] >> 7);
}

void WalkPackets(const uint8_t* data, size_t bytes, uint32_t maxPackets, CounterStart start,
                 PacketRun& run, bool cutLast) {
  const size_t need = cutLast ? kPacketHeaderBytes : kMtsPacketBytes;
  MtsCounters last = run.last;
  MtsCounters first = run.first;
  uint32_t passed = 0;
  int64_t first_clock = run.firstClock;
  int64_t last_clock = run.lastClock;
  for (size_t at = 0; passed < maxPackets && at + need <= bytes; at += kMtsPacketBytes) {
    const uint8_t* p = data + at;
    if (p[4] != kSync) break;
    const uint16_t pid = static_cast<uint16_t>(((p[5] & 0x1F) << 8) | p[6]);
    const int8_t counter = static_cast<int8_t>(p[7] & 0x0F);
    if (const auto index = FollowedIndex(pid)) {
      const int8_t previous = last[*index];
      if (previous == kNoCounter) {
        if (start == CounterStart::kZero && counter != 0) break;
        if (first[*index] == kNoCounter) first[*index] = counter;
      } else if (counter != ((previous + 1) & 0x0F)) {
        break;
      }
      last[*index] = counter;
    }
    if (const int64_t clock = PacketClock(p); clock != kNoClock) {
      if (first_clock == kNoClock) first_clock = clock;
      last_clock = clock;
    }
    ++passed;
  }
  run.packets += passed;
  run.first = first;
  run.last = last;
  run.firstClock = first_clock;
  run.lastClock = last_clock;
}

}  // namespace salvor
