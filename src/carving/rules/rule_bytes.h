// Small helpers the size rules share: bounded reads of the hit's own bytes and big-endian
// field readers that read 0 past the end of their span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/le_bytes.h"
#include "carving/size_rules.h"

namespace salvor::size_rules {

// Sets the hit's next read to `length` bytes at `offset` of the file and views them in
// `data`; answers a ReadHitBytes result (kHitBytesNotYet records the sectors it needs).
inline uint32_t ViewAt(CarvedHit& hit, const HitData& data, uint64_t offset, uint32_t length,
                       std::span<const uint8_t>& out) {
  hit.read_offset = offset;
  hit.read_length = length;
  const uint8_t* view = nullptr;
  const uint32_t result = ViewHitBytes(hit, data, &view);
  out =
      result == kHitBytesRead ? std::span<const uint8_t>(view, length) : std::span<const uint8_t>();
  return result;
}

// Bytes from the hit's first sector to the end of the data; 0 when the hit lies outside it.
inline uint64_t BytesToDataEnd(const CarvedHit& hit, const HitData& data) {
  const uint64_t sectors = data.bytes == nullptr ? 0 : data.length / 512;
  if (hit.lba < data.first_lba || hit.lba - data.first_lba >= sectors) return 0;
  return (sectors - (hit.lba - data.first_lba)) * 512;
}

// Views up to `max` bytes at `offset`, fewer when the data in memory ends sooner, so that a
// forward search can read to the very end of the data; at least one byte when it answers
// kHitBytesRead.
inline uint32_t ViewUpTo(CarvedHit& hit, const HitData& data, uint64_t offset, uint32_t max,
                         std::span<const uint8_t>& out) {
  uint32_t length = max;
  const uint64_t sectors = data.bytes == nullptr ? 0 : data.length / 512;
  if (hit.lba <= data.first_lba + sectors &&
      data.first_lba + sectors - hit.lba <= UINT64_MAX / 512) {
    const uint64_t end = (data.first_lba + sectors - hit.lba) * 512;  // file offset of data end
    if (offset < end && end - offset < length) length = static_cast<uint32_t>(end - offset);
  }
  return ViewAt(hit, data, offset, length, out);
}

// The status a rule reports for a failed read: "wait" or "never".
inline uint32_t StatusOfRead(uint32_t read_result) {
  return read_result == kHitBytesNotYet ? kHitDeferred : kHitRejected;
}

inline uint64_t BeUint(std::span<const uint8_t> b, size_t off, size_t width) {
  if (off > b.size() || width > b.size() - off) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | b[off + i];
  return v;
}
inline uint16_t Be16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(BeUint(b, off, 2));
}
inline uint32_t Be32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(BeUint(b, off, 4));
}

// True when the bytes at `off` are `text`.
inline bool BytesAre(std::span<const uint8_t> b, size_t off, std::string_view text) {
  if (off > b.size() || text.size() > b.size() - off) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (b[off + i] != static_cast<uint8_t>(text[i])) return false;
  }
  return true;
}

}  // namespace salvor::size_rules
