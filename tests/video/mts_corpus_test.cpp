// The camcorder clips of the corpus card, cut into interleaved pieces and quick-formatted
// away, come back byte for byte from the packet stream alone.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "support/corpus_manifest.h"
#include "support/test_support.h"
#include "video/mts_reassembly.h"
#include "video/mts_scanner.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Joins the sectors of each extent in order, then cuts the result to the clip's byte size, so the
// unused tail of the last sector drops out.
std::vector<uint8_t> ClipBytes(const std::vector<uint8_t>& image, const MtsClip& clip) {
  std::vector<uint8_t> out;
  for (const MtsExtent& e : clip.extents) {
    const uint64_t from = e.first_lba * 512;
    // Clamps to the image end: an extent at sector 10 of 4 sectors on a 12-sector image yields
    // bytes 5120..6144 rather than 7168.
    const uint64_t to = std::min<uint64_t>(image.size(), (e.first_lba + e.sectors) * 512);
    if (from < to) out.insert(out.end(), image.begin() + from, image.begin() + to);
  }
  if (out.size() > clip.size) out.resize(clip.size);
  return out;
}

TEST(MtsCorpus, VideoFragmentsCardClipsRebuiltExactly) {
  SALVOR_REQUIRE_CORPUS();
  test::TempDir dir;
  const auto image = test::UnpackCorpusImage("generated/video-fragments.img.gz", dir.path());
  ASSERT_TRUE(image);
  test::UnchangedGuard guard(*image);
  const std::vector<uint8_t> bytes = ReadAll(*image);
  const auto manifest = test::LoadCorpusManifest("generated/video-fragments.json");

  MtsScanner scanner;
  HitList items;
  // 8 MiB buffers are a whole number of sectors, so at / 512 is always the exact first sector of
  // each buffer.
  constexpr uint64_t kBuffer = 0x800000;
  for (uint64_t at = 0; at < bytes.size(); at += kBuffer) {
    scanner.HandleBuffer(bytes.data() + at, std::min<uint64_t>(kBuffer, bytes.size() - at),
                         at / 512);
    // Items are drained after every buffer, as the scanner hands them out.
    for (HitEntry& item : scanner.TakeItems()) items.push_back(std::move(item));
  }
  // Finish closes a fragment still open at the image's end, so its item has to be taken once more.
  scanner.Finish();
  for (HitEntry& item : scanner.TakeItems()) items.push_back(std::move(item));

  std::set<std::string> rebuilt;
  // A set, so identical rebuilt clips count once in the size check below.
  for (const MtsClip& clip : ChainMtsFragments(items))
    rebuilt.insert(test::Sha256Bytes(ClipBytes(bytes, clip).data(), clip.size));
  // Counts only manifest entries of type mts; the card is expected to hold exactly two.
  int expected = 0;
  for (const auto& file : manifest["files"]) {
    if (file["type"] != "mts") continue;
    ++expected;
    EXPECT_TRUE(rebuilt.count(file["sha256"].get<std::string>())) << file["path"];
  }
  EXPECT_EQ(expected, 2);
  EXPECT_EQ(rebuilt.size(), 2u);
}

}  // namespace
}  // namespace salvor
