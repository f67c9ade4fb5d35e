// Shared by the benchmarks that compare our readers with dd on one image: making a test
// image of non-repeating bytes and timing dd's direct read of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace salvor::bench {

using Clock = std::chrono::steady_clock;

// Writes `bytes` (a multiple of 1 MiB) of xorshift output to `path`, so neither the
// device nor a cache can shortcut repeated blocks. False when the file cannot be written.
inline bool MakeImage(const std::filesystem::path& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < bytes && out; done += block.size() * 8) {
    for (auto& v : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * 8));
  }
  return static_cast<bool>(out);
}

// Seconds for `dd iflag=direct bs=8M` to read the whole image; < 0 when dd fails.
inline double TimeDd(const std::filesystem::path& image) {
  const std::string command =
      "dd if='" + image.string() + "' of=/dev/null iflag=direct bs=8M status=none";
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace salvor::bench
