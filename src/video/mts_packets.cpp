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
// Bytes of a packet up to the end of its program clock reference.
constexpr size_t kClockFieldEnd = 15;

// The arrival time stamp: the low 30 bits of the packet's first four bytes.
constexpr uint32_t kArrivalMask = 0x3FFFFFFF;
uint32_t ArrivalOf(const uint8_t* p) {
  return ((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]) &
         kArrivalMask;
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
  int64_t first_clock = run.first_clock;
  int64_t last_clock = run.last_clock;
  for (size_t at = 0; passed < maxPackets && at + need <= bytes; at += kMtsPacketBytes) {
    const uint8_t* p = data + at;
    if (p[4] != kSync) break;
    // Multiplexers that stamp packets at a constant rate make a change of rate a cut: the
    // packet came from another recording that happened to continue the counters.
    const uint32_t arrival = ArrivalOf(p);
    uint32_t arrival_step = run.arrival_step;
    uint32_t steady = run.steady_steps;
    if (run.arrived) {
      const uint32_t step_now = (arrival - run.arrival) & kArrivalMask;
      // Stamps are rounded, so a constant rate still wobbles by a tick or two.
      const uint32_t wobble = arrival_step / 16 + 2;
      const bool same = step_now + wobble >= arrival_step && step_now <= arrival_step + wobble;
      if (steady >= kSteadyArrivalSteps && !same) break;
      steady = same ? steady + 1 : 0;
      arrival_step = step_now;
    }
    const uint16_t pid = static_cast<uint16_t>(((p[5] & 0x1F) << 8) | p[6]);
    const int8_t counter = static_cast<int8_t>(p[7] & 0x0F);
    if (const auto index = FollowedIndex(pid)) {
      // A packet without payload (adaptation field only, as a clock-only packet) repeats
      // the counter of the payload before it instead of stepping it.
      const bool payload = (p[7] & 0x10) != 0;
      const int8_t step = payload ? 1 : 0;
      const int8_t previous = last[*index];
      if (previous == kNoCounter) {
        // The counter this stream's first payload packet has (or would have had).
        const int8_t opening = static_cast<int8_t>((counter + 1 - step) & 0x0F);
        if (start == CounterStart::kZero && opening != 0) break;
        if (first[*index] == kNoCounter) first[*index] = opening;
      } else if (counter != ((previous + step) & 0x0F)) {
        break;
      }
      last[*index] = counter;
    }
    // A packet cut short by the end of the data may end before its clock field.
    const int64_t clock = at + kClockFieldEnd <= bytes ? PacketClock(p) : kNoClock;
    if (clock != kNoClock) {
      if (first_clock == kNoClock) first_clock = clock;
      last_clock = clock;
    }
    run.arrived = true;
    run.arrival = arrival;
    run.arrival_step = arrival_step;
    run.steady_steps = steady;
    ++passed;
  }
  run.packets += passed;
  run.first = first;
  run.last = last;
  run.first_clock = first_clock;
  run.last_clock = last_clock;
}

}  // namespace salvor
