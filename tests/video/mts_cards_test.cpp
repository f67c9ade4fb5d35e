// `salvor recover` in the MtsRepair edition on cards whose camcorder clips were written
// interleaved and then quick-formatted away, and on a disk with an unreadable block in the
// middle of a clip: every clip comes back byte for byte and plays.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/fault_mount.h"
#include "support/program_run.h"
#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;

// salvor's standard and error output together.
std::string RunSalvor(const std::string& args, int& status) {
  return test::CommandOutput(test::SalvorCommand(args) + " 2>&1", &status);
}

std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The three committed clips (scripts/make-mts-clips), unpacked into `dir`.
std::vector<std::vector<uint8_t>> Clips(const test::TempDir& dir) {
  std::vector<std::vector<uint8_t>> clips;
  for (int i = 1; i <= 3; ++i) {
    const fs::path out = dir / ("clip" + std::to_string(i) + ".m2ts");
    const std::string gz =
        std::string(SALVOR_TEST_DATA_DIR) + "/mts/clip" + std::to_string(i) + ".m2ts.gz";
    if (test::RunCommand("gzip -dc '" + gz + "' > '" + out.string() + "'") != 0) return {};
    clips.push_back(ReadAll(out));
  }
  return clips;
}

void WriteAt(const fs::path& image, uint64_t byte, const uint8_t* data, size_t length) {
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(byte));
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
}

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

// Recovers with the MtsRepair edition; answers the SHA-256 of every file written and
// checks that each decodes without error when ffmpeg is at hand.
std::multiset<std::string> RecoverClips(const fs::path& image, const test::TempDir& dir,
                                        fs::path out = {}) {
  if (out.empty()) out = dir / "out";
  fs::create_directories(out);
  int status = -1;
  const std::string text = RunSalvor(
      "--edition MtsRepair recover --mode usb --to '" + out.string() + "' '" + image.string() + "'",
      status);
  EXPECT_EQ(status, 0) << text;
  const bool ffmpeg = test::ToolAvailable("ffmpeg");
  std::multiset<std::string> hashes;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(entry.path().extension(), ".mts");
    hashes.insert(test::Sha256File(entry.path()));
    if (ffmpeg) {
      EXPECT_EQ(test::RunCommand("ffmpeg -nostdin -v error -i '" + entry.path().string() +
                                 "' -f null - 2>&1 | grep -q . && exit 1 || exit 0"),
                0)
          << entry.path() << " does not decode cleanly";
    }
  }
  fs::remove_all(out);
  return hashes;
}

struct Card {
  const char* name;
  const char* tool;
  uint64_t mib;
  std::string format;  // run with the image path appended
};

// The clips are written as a camera recording three at once would leave them: round
// robin, 64..256 KiB at a time, in ascending clusters from 1 MiB into the data area (4 KiB
// clusters); then the card is quick-formatted, which rewrites only the tables.
TEST(MtsCards, InterleavedClipsOnFormattedCardsComeBackWhole) {
  test::TempDir dir;
  const auto clips = Clips(dir);
  ASSERT_EQ(clips.size(), 3u);
  const Card cards[] = {
      {"FAT32", "mkfs.fat", 260, "mkfs.fat -F 32 -s 8 -n"},
      {"exFAT", "mkfs.exfat", 48, "mkfs.exfat -c 4K -L"},
  };
  for (const Card& card : cards) {
    SCOPED_TRACE(card.name);
    if (!test::ToolAvailable(card.tool)) {
      ADD_FAILURE() << card.tool << " is missing (scripts/install-deps installs it)";
      continue;
    }
    const fs::path image = dir / (std::string(card.name) + ".img");
    fs::remove(image);
    ASSERT_EQ(
        test::RunCommand("truncate -s " + std::to_string(card.mib) + "M '" + image.string() + "'"),
        0);
    const std::string quiet = " > /dev/null 2>&1";
    ASSERT_EQ(test::RunCommand(card.format + " CAMERA '" + image.string() + "'" + quiet), 0);

    const std::vector<uint8_t> boot = ReadAll(image);
    uint64_t data_sector = 0;
    uint64_t cluster = 0;
    if (std::string(card.name) == "FAT32") {
      data_sector = Le(boot, 0x0E, 2) + uint64_t{boot[0x10]} * Le(boot, 0x24, 4);
      cluster = uint64_t{boot[0x0D]} * 512;
    } else {
      data_sector = Le(boot, 0x58, 4);
      cluster = uint64_t{512} << boot[0x6D];
    }
    ASSERT_GT(cluster, 0u);
    constexpr size_t kWriteUnit = 32768;
    std::mt19937 random(11);
    uint64_t at = (data_sector + 2048) * 512;
    std::array<size_t, 3> done{};
    for (bool more = true; more;) {
      more = false;
      for (size_t c = 0; c < clips.size(); ++c) {
        if (done[c] == clips[c].size()) continue;
        const size_t piece =
            std::min<size_t>(clips[c].size() - done[c], (2 + random() % 7) * kWriteUnit);
        WriteAt(image, at, clips[c].data() + done[c], piece);
        done[c] += piece;
        at += (piece + cluster - 1) / cluster * cluster;
        more = true;
      }
    }
    ASSERT_EQ(test::RunCommand(card.format + " NEWCARD '" + image.string() + "'" + quiet), 0);

    test::UnchangedGuard guard(image);
    const auto hashes = RecoverClips(image, dir);
    EXPECT_EQ(hashes.size(), clips.size());
    for (const auto& clip : clips)
      EXPECT_EQ(hashes.count(test::Sha256Bytes(clip.data(), clip.size())), 1u);
  }
}

// A clip whose first packets were overwritten: what survives starts 64 or 128 bytes into
// a sector (a packet row does not keep to sectors) and lies in two pieces. The rebuilt
// file begins with that first packet and ends with the clip's last, byte for byte.
TEST(MtsCards, ClipWhoseFirstPacketIsInsideASectorStartsWithThatPacket) {
  test::TempDir dir;
  const auto clips = Clips(dir);
  ASSERT_EQ(clips.size(), 3u);
  const std::vector<uint8_t>& clip = clips[2];
  for (const uint32_t offset : {64u, 128u}) {
    SCOPED_TRACE(offset);
    // Packets from `skip` on: 2 packets before a 128-byte start, 1 before a 64-byte one.
    const size_t skip = (offset == 128 ? 2 : 1) * 192;
    const size_t first_piece = 600 * 512 - offset;  // ends on a sector boundary
    ASSERT_GT(clip.size(), skip + first_piece + (1 << 20));
    const fs::path image = dir / ("offset" + std::to_string(offset) + ".img");
    fs::remove(image);
    ASSERT_EQ(test::RunCommand("truncate -s 16M '" + image.string() + "'"), 0);
    WriteAt(image, 20000 * 512 + offset, clip.data() + skip, first_piece);
    WriteAt(image, 2048 * 512, clip.data() + skip + first_piece, clip.size() - skip - first_piece);
    test::UnchangedGuard guard(image);
    const fs::path out = dir / ("out" + std::to_string(offset));
    const auto hashes = RecoverClips(image, dir, out);
    EXPECT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes.count(test::Sha256Bytes(clip.data() + skip, clip.size() - skip)), 1u);
  }
}

// A whole scan block that cannot be read lies in the middle of the second clip: the scan
// leaves it out, and the cursor that follows the stream picks up again after it instead
// of losing the rest of the disk.
TEST(MtsCards, UnreadableBlockInsideAClipCostsOnlyThatClip) {
  test::TempDir dir;
  const auto clips = Clips(dir);
  ASSERT_EQ(clips.size(), 3u);
  const fs::path image = dir / "disk.img";
  ASSERT_EQ(test::RunCommand("truncate -s 32M '" + image.string() + "'"), 0);
  WriteAt(image, 16000 * 512, clips[1].data(), clips[1].size());  // into block 16384..32767
  WriteAt(image, 40000 * 512, clips[0].data(), clips[0].size());
  WriteAt(image, 52000 * 512, clips[2].data(), clips[2].size());
  test::UnchangedGuard guard(image);
  test::FaultMount mount(image, "16384-32767");
  if (!mount.Unavailable().empty()) GTEST_SKIP() << mount.Unavailable();
  const auto hashes = RecoverClips(mount.File(), dir);
  EXPECT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes.count(test::Sha256Bytes(clips[0].data(), clips[0].size())), 1u);
  EXPECT_EQ(hashes.count(test::Sha256Bytes(clips[2].data(), clips[2].size())), 1u);
}

}  // namespace
}  // namespace salvor
