// The 192-byte transport-stream packets of camcorder recordings (M2TS/MTS): a 4-byte
// arrival time stamp, then a 188-byte transport packet whose sync byte 0x47 is at packet
// offset 4. These tests decide where a stream of such packets starts, continues and ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace salvor {

inline constexpr uint32_t kMtsPacketBytes = 192;
// The unit every stream test reads: 2048 packets.
inline constexpr uint32_t kMtsBlockPackets = 2048;
inline constexpr uint32_t kMtsBlockBytes = kMtsBlockPackets * kMtsPacketBytes;  // 0x60000
// The three places a packet can begin inside a sector of a stream that starts on a
// sector boundary (512 = 2 x 192 + 128).
inline constexpr std::array<uint32_t, 3> kMtsPhases{0, 64, 128};
// The streams whose continuity counters are followed: PAT, video, audio, graphics.
inline constexpr std::array<uint16_t, 4> kMtsFollowedPids{0x0000, 0x1011, 0x1100, 0x1200};
inline constexpr int8_t kNoCounter = -1;
inline constexpr int64_t kNoClock = -1;
// Program clock references wrap at 2^33.
inline constexpr int64_t kClockWrap = int64_t{1} << 33;

using MtsCounters = std::array<int8_t, kMtsFollowedPids.size()>;

inline constexpr MtsCounters NoCounters() {
  return {kNoCounter, kNoCounter, kNoCounter, kNoCounter};
}

// Whether a sector holds packet sync at one of the three phases: the sync bytes of three
// consecutive packets. Reads kSyncTestBytes from `sector` (into the next sector).
inline constexpr uint32_t kSyncTestBytes = 4 + 128 + 2 * kMtsPacketBytes + 1;
bool SectorHasPacketSync(const uint8_t* sector);

// How a walk over packets treats each followed stream's counters.
enum class CounterStart {
  kZero,  // a stream start: each stream's first packet carries counter 0
  kAny,   // a stream's first counter is whatever it is
};

// The program clock reference a packet carries in its adaptation field, or kNoClock.
int64_t PacketClock(const uint8_t* packet);

// The result of walking packets in order.
struct PacketRun {
  uint32_t packets = 0;  // packets that passed
  MtsCounters first = NoCounters();
  MtsCounters last = NoCounters();
  // The first and last program clock references met (the 33-bit 90 kHz base), -1 none.
  int64_t first_clock = kNoClock;
  int64_t last_clock = kNoClock;
  // The arrival time stamps: the last one, the step to it from the one before, and for
  // how many packets in a row the step has not changed.
  bool arrived = false;  // `arrival` holds a packet's stamp
  uint32_t arrival = 0;
  uint32_t arrival_step = 0;
  uint32_t steady_steps = 0;
};

// After this many equal arrival steps a stream is taken to arrive at a constant rate, and
// a packet that breaks the rate belongs to something else.
inline constexpr uint32_t kSteadyArrivalSteps = 16;

// Walks packets from `data` (at most `maxPackets`) while each has its sync byte and each
// followed stream's counter is the previous one + 1 (mod 16), or the same in a packet
// without payload. `run` comes in with the
// counters to continue from (kNoCounter: any, or 0 with CounterStart::kZero) and leaves
// with the packets that passed and the counters seen. With `cutLast` the last packet may
// be cut short by the end of the data as long as its header is there.
void WalkPackets(const uint8_t* data, size_t bytes, uint32_t maxPackets, CounterStart start,
                 PacketRun& run, bool cutLast = false);

// Bytes of a packet the walk reads: the arrival stamp and the transport header.
inline constexpr uint32_t kPacketHeaderBytes = 8;

}  // namespace salvor
