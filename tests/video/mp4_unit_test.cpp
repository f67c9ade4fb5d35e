#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "carving/video_marks.h"
#include "video/mp4_rebuild.h"

namespace salvor {
namespace {

TEST(Debug, RealMoov) {
  std::ifstream in("/tmp/dbg/VID_0001.MP4", std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(f.size(), 1683851u);
  std::span<const uint8_t> moov(f.data() + 1683851, 5022);
  auto s = ParseMoov(moov);
  EXPECT_TRUE(s.ok);
  std::printf("samples %zu first %u\n", s.samples.size(), s.samples.empty() ? 0 : s.samples[0]);
  auto chains = FindUnitChains(std::span<const uint8_t>(f.data(), 1683851));
  std::vector<uint64_t> pos;
  for (auto& c : chains)
    for (auto u : c) pos.push_back(u);
  std::sort(pos.begin(), pos.end());
  size_t hit = 0;
  for (auto o : s.samples) hit += std::binary_search(pos.begin(), pos.end(), o);
  std::printf("chains %zu positions %zu samples found %zu\n", chains.size(), pos.size(), hit);
  auto a = AlignSamples(s.samples, pos);
  EXPECT_TRUE(a.has_value());
}

}  // namespace
}  // namespace salvor
