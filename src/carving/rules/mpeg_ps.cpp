#include <array>
#include <optional>

#include "carving/rules/media_fields.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

// Scratch words.
constexpr size_t kWalking = 0;
constexpr size_t kPacketCount = 1;

constexpr uint32_t kStepBytes = 32;  // a pack header (at most 21 bytes) and the next packet's head
constexpr uint8_t kPack = 0xBA;
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kProgramEnd = 0xB9;
constexpr uint32_t kMinPackets = 11;

// 00 00 01 xx with xx at least B0, the start codes that may stand between packets.
bool IsStartCode(std::span<const uint8_t> b, size_t off) {
  return off <= b.size() && b.size() - off >= 4 && b[off] == 0 && b[off + 1] == 0 &&
         b[off + 2] == 1 && b[off + 3] >= 0xB0;
}

// The length of the pack header at the start of `b`: 12 bytes in MPEG-1, 14 plus its
// stuffing in MPEG-2.
std::optional<size_t> PackHeaderLength(std::span<const uint8_t> b) {
  if ((b[4] & 0xC0) == 0x40) return 14 + (b[13] & 0x07);
  if ((b[4] & 0xF0) == 0x20) return 12;
  return std::nullopt;
}

}  // namespace

// MPEG program stream: packs and the packets between them, each with its length. The file
// ends at the program end code, or where the next bytes are no start code.
uint32_t MpegProgram(CarvedHit& hit, const HitData& data) {
  using namespace media;
  auto& s = hit.scratch;
  std::array<uint8_t, kStepBytes> b{};
  for (;;) {
    const uint32_t read = ReadAt(hit, data, hit.read_offset, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (s[kWalking] == 0) {
      // The file must open with a pack followed by a start code.
      if (!IsStartCode(b, 0) || b[3] != kPack) return kHitRejected;
      const auto pack = PackHeaderLength(b);
      if (!pack || !IsStartCode(b, *pack)) return kHitRejected;
      s[kWalking] = 1;
    }
    if (!IsStartCode(b, 0)) break;
    uint64_t step = 0;
    if (b[3] == kProgramEnd) {
      hit.read_offset += 4;
      break;
    }
    if (b[3] == kPack || b[3] == kSequenceHeader) {
      // Taken together with the packet that follows it.
      const std::optional<size_t> head = b[3] == kPack ? PackHeaderLength(b) : size_t{14};
      if (!head || !IsStartCode(b, *head)) break;
      if (b[*head + 3] == kProgramEnd) {
        hit.read_offset += *head + 4;
        CountUp(s[kPacketCount]);
        break;
      }
      // Two packs in a row: the first one alone.
      step = b[*head + 3] == kPack ? *head : *head + 6 + Be16(b, *head + 4);
    } else {
      step = 6 + Be16(b, 4);
    }
    CountUp(s[kPacketCount]);
    hit.read_offset += step;
  }
  if (s[kPacketCount] < kMinPackets) return kHitRejected;
  hit.size = hit.read_offset;
  return kHitSized;
}

}  // namespace salvor::size_rules
