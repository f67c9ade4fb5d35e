// LZNT1, the compression of NTFS compressed files: a compression unit holds chunks of at
// most 4096 output bytes, each stored plain or as flag-led literals and back references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace salvor {

// Decompresses `in` into `out`; returns the bytes written, or nullopt when the stream is
// malformed (a reference before the chunk's start, a chunk past the input). Output that
// would not fit `out` is cut. A chunk that ends short of 4096 bytes while another chunk
// follows is padded with zeros, as the file system reads it.
std::optional<size_t> Lznt1Decompress(std::span<const uint8_t> in, std::span<uint8_t> out);

}  // namespace salvor
