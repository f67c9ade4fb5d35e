// The LZNT1 decoder.
#include "fs/ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

namespace salvor {

namespace {

constexpr size_t kChunkBytes = 4096;

// One compressed chunk into out[o, o + 4096); returns the bytes produced.
std::optional<size_t> DecodeChunk(std::span<const uint8_t> data, std::span<uint8_t> out,
                                  size_t start) {
  // limit is this chunk's 4096 bytes or the end of out, whichever comes first; output past it is
  // dropped.
  const size_t limit = std::min(out.size(), start + kChunkBytes);
  size_t o = start;
  size_t q = 0;
  while (q < data.size() && o < limit) {
    const uint8_t flags = data[q++];
    for (int bit = 0; bit < 8 && q < data.size() && o < limit; ++bit) {
      if ((flags & (1u << bit)) == 0) {
        out[o++] = data[q++];
        continue;
      }
      if (q + 2 > data.size()) return std::nullopt;
      const uint16_t token = static_cast<uint16_t>(data[q] | (data[q + 1] << 8));
      q += 2;
      const size_t pos = o - start;
      // A back reference as the first item of a chunk has nothing to copy from.
      if (pos == 0) return std::nullopt;
      // The further into the chunk, the more bits the displacement takes.
      unsigned length_bits = 12;
      // Example: pos 100 starts p at 99, which steps to 49, 24 and then 12, so there are three
      // steps. That leaves 9 length bits and 7 displacement bits, reaching up to 128 bytes back.
      for (size_t p = pos - 1; p >= 0x10; p >>= 1) --length_bits;
      const size_t length = (token & ((1u << length_bits) - 1)) + 3;
      const size_t displacement = (token >> length_bits) + 1;
      if (displacement > pos) return std::nullopt;
      // Copying byte by byte lets a reference overlap its own output: displacement 1 with length 5
      // repeats the last byte five times.
      for (size_t k = 0; k < length && o < limit; ++k, ++o) out[o] = out[o - displacement];
    }
  }
  return o - start;
}

}  // namespace

std::optional<size_t> Lznt1Decompress(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t p = 0;
  size_t o = 0;
  while (p + 2 <= in.size() && o < out.size()) {
    const uint16_t header = static_cast<uint16_t>(in[p] | (in[p + 1] << 8));
    if (header == 0) break;
    const size_t size = (header & 0x0FFF) + 1;
    // size counts the chunk's data bytes after its 2-byte header; for example, header 0xB123 means
    // a compressed chunk of 0x124 bytes.
    if (size > in.size() - p - 2) return std::nullopt;
    const std::span<const uint8_t> data = in.subspan(p + 2, size);
    p += 2 + size;
    size_t produced = 0;
    if (header & 0x8000) {
      auto n = DecodeChunk(data, out, o);
      if (!n) return std::nullopt;
      produced = *n;
    } else {
      // An uncompressed chunk is copied as it is, cut to the space left in out.
      produced = std::min(size, out.size() - o);
      std::memcpy(out.data() + o, data.data(), produced);
    }
    o += produced;
    // Padding applies only between chunks, so the last chunk (before a zero header or the end of
    // the input) is never padded.
    const bool more = p + 2 <= in.size() && (in[p] | in[p + 1]) != 0;
    if (more && produced < kChunkBytes) {
      const size_t pad = std::min(kChunkBytes - produced, out.size() - o);
      std::memset(out.data() + o, 0, pad);
      o += pad;
    }
  }
  return o;
}

}  // namespace salvor
