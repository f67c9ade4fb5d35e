// The video editions through the real program: `salvor --edition MovRepair recover` and
// `scan` on the shared corpus's fragmented-video card, on cards written in the test with
// the file systems' own tools (also with a sample clip choosing the detectors), and on an
// image holding hostile moov atoms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;
using test::RunCommand;
using test::Sha256File;
using test::TempDir;
using test::ToolAvailable;
using test::UnchangedGuard;

const fs::path kClips = fs::path(SALVOR_TEST_DATA_DIR) / "video";

std::string Quote(const fs::path& p) {
  return "'" + p.string() + "'";
}

std::string Output(const std::string& cmd) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

const std::string kSalvor = "LANG=C '" SALVOR_RUNTIME_DIR "/salvor' --edition MovRepair ";

// A clip the test expects: its size and sha256.
struct Clip {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
};

// How the rebuilt files compare with the clips that were lost.
struct Outcome {
  size_t rebuilt = 0;    // files written
  size_t placed = 0;     // clips for which a file of exactly their size was rebuilt
  size_t identical = 0;  // clips rebuilt byte for byte
  size_t playable = 0;   // rebuilt files that decode without an error
  std::vector<std::string> identical_names;
};

bool Decodes(const fs::path& file) {
  return Output("ffmpeg -v error -i " + Quote(file) + " -f null - 2>&1").empty();
}

Outcome RecoverAndCompare(const fs::path& image, const std::vector<Clip>& clips,
                          const fs::path& out) {
  fs::create_directories(out);
  EXPECT_EQ(RunCommand(kSalvor + "recover --mode usb --to " + Quote(out) + " " + Quote(image) +
                       " >/dev/null 2>&1"),
            0);
  Outcome o;
  std::map<uint64_t, size_t> sizes;
  std::map<std::string, std::string> hashes;
  const bool ffmpeg = ToolAvailable("ffmpeg");
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".mov" && ext != ".mp4")) continue;
    ++o.rebuilt;
    ++sizes[fs::file_size(e.path())];
    hashes[Sha256File(e.path())] = e.path().string();
    if (ffmpeg && Decodes(e.path())) ++o.playable;
  }
  for (const Clip& c : clips) {
    if (sizes.count(c.size)) ++o.placed;
    if (hashes.count(c.sha256)) {
      ++o.identical;
      o.identical_names.push_back(c.name);
    }
  }
  std::printf("%s: %zu clips, %zu rebuilt, %zu placed, %zu identical, %zu playable%s\n",
              image.filename().c_str(), clips.size(), o.rebuilt, o.placed, o.identical, o.playable,
              ffmpeg ? "" : " (no ffmpeg here: playability not checked)");
  return o;
}

std::vector<Clip> CommittedClips() {
  std::vector<Clip> clips;
  std::ifstream sums(kClips / "SHA256SUMS");
  std::string hash, name;
  while (sums >> hash >> name)
    clips.push_back({name, static_cast<uint64_t>(fs::file_size(kClips / name)), hash});
  return clips;
}

TEST(VideoCorpus, FragmentedCardClipsAreRebuilt) {
  SALVOR_REQUIRE_CORPUS();
  TempDir tmp;
  const auto image = test::UnpackCorpusImage("generated/video-fragments.img.gz", tmp.path());
  ASSERT_TRUE(image);
  UnchangedGuard guard(*image);
  std::ifstream in(*test::CorpusDir() / "generated/video-fragments.json");
  const auto manifest = nlohmann::json::parse(in);
  std::vector<Clip> clips;
  for (const auto& f : manifest["files"])
    if (f["type"] == "mp4" || f["type"] == "mov")
      clips.push_back({f["path"], f["size"], f["sha256"]});
  ASSERT_EQ(clips.size(), 3u);

  const Outcome o = RecoverAndCompare(*image, clips, tmp / "out");
  EXPECT_EQ(o.rebuilt, 3u);
  EXPECT_EQ(o.placed, 3u);
  // Every clip comes back byte for byte, the joints that no sample start decides
  // included.
  EXPECT_EQ(o.identical, 3u);
  EXPECT_EQ(o.playable, ToolAvailable("ffmpeg") ? 3u : 0u);

  // The scan lists the rebuilt clips under the mov folder of the videos' partition.
  const std::string listing =
      Output(kSalvor + "scan --mode usb --json " + Quote(*image) + " 2>/dev/null");
  size_t videos = 0;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const auto item = nlohmann::json::parse(line, nullptr, false);
    if (item.is_object() && item.value("kind", "") == "file" && item.value("type", 0) == 67)
      ++videos;
  }
  EXPECT_EQ(videos, 3u);
}

// Cards written by the file systems' own tools, the clips' pieces interleaved.
TEST(VideoCards, InterleavedClipsOnFat32AndExfatAreRebuilt) {
  const std::vector<Clip> clips = CommittedClips();
  ASSERT_EQ(clips.size(), 4u);
  struct Card {
    const char* kind;
    const char* piece;
    bool needs_mount;
  };
  // FAT32: 16 KiB files copied round-robin, then deleted (directory clusters land between
  // the pieces, so the runs' shifts tell only 512-byte clusters); exFAT: the clips appended
  // round-robin in 64 KiB pieces, then the card quick-formatted. Every clip's data is on
  // the card whole, and every clip comes back byte for byte.
  const Card cards[] = {{"fat32", "16384", false}, {"exfat", "65536", true}};
  for (const Card& card : cards) {
    SCOPED_TRACE(card.kind);
    if (card.needs_mount && (::geteuid() != 0 || !fs::exists("/dev/fuse") ||
                             !ToolAvailable("mount.exfat-fuse") || !ToolAvailable("losetup"))) {
      std::printf("%s card skipped: needs root, FUSE and exfat-fuse\n", card.kind);
      continue;
    }
    if (!ToolAvailable(card.needs_mount ? "mkfs.exfat" : "mcopy")) continue;
    TempDir tmp;
    const fs::path image = tmp / (std::string(card.kind) + "-card.img");
    std::string cmd = "cd " + Quote(kClips) + " && python3 " +
                      Quote(fs::path(SALVOR_SOURCE_DIR) / "tests/video/make-card.py") + " " +
                      card.kind + " " + Quote(image) + " " + card.piece;
    for (const Clip& c : clips) cmd += " " + c.name;
    ASSERT_EQ(RunCommand(cmd + " >/dev/null 2>&1"), 0);
    UnchangedGuard guard(image);
    const Outcome o = RecoverAndCompare(image, clips, tmp / "out");
    EXPECT_EQ(o.placed, clips.size());
    EXPECT_EQ(o.identical, clips.size());
    EXPECT_EQ(o.playable, ToolAvailable("ffmpeg") ? o.identical : 0u);
  }
}

// Without --edition: a good clip from the camera makes the run rebuild MP4/MOV videos with
// the detectors it chose; a clip that cannot be used stops the run before any scan.
TEST(VideoCards, SampleClipChoosesTheDetectors) {
  if (!ToolAvailable("mcopy")) GTEST_SKIP() << "mtools is not installed";
  const std::vector<Clip> clips = CommittedClips();
  TempDir tmp;
  const fs::path image = tmp / "fat32-card.img";
  std::string cmd = "cd " + Quote(kClips) + " && python3 " +
                    Quote(fs::path(SALVOR_SOURCE_DIR) / "tests/video/make-card.py") + " fat32 " +
                    Quote(image) + " 16384";
  for (const Clip& c : clips) cmd += " " + c.name;
  ASSERT_EQ(RunCommand(cmd + " >/dev/null 2>&1"), 0);
  UnchangedGuard guard(image);
  const std::string salvor = "LANG=C '" SALVOR_RUNTIME_DIR "/salvor' ";

  const fs::path out = tmp / "out";
  fs::create_directories(out);
  const std::string said =
      Output(salvor + "recover --video-sample " + Quote(kClips / "start.mp4") +
             " --mode usb --to " + Quote(out) + " " + Quote(image) + " 2>&1 >/dev/null");
  EXPECT_NE(said.find("switched on VideoSampleSize"), std::string::npos) << said;
  size_t identical = 0;
  std::map<std::string, bool> hashes;
  for (const auto& e : fs::recursive_directory_iterator(out))
    if (e.is_regular_file()) hashes[Sha256File(e.path())] = true;
  for (const Clip& c : clips) identical += hashes.count(c.sha256);
  EXPECT_EQ(identical, clips.size());

  // The chosen detectors replace the edition's own: a camera that starts its samples with a
  // delimiter chooses only the marker, which finds none of these clips' samples.
  if (ToolAvailable("ffmpeg")) {
    const fs::path aud = tmp / "aud.mp4";
    ASSERT_EQ(RunCommand("ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=15:duration=1 "
                         "-c:v libx264 -x264-params aud=1 " +
                         Quote(aud)),
              0);
    const fs::path out2 = tmp / "out2";
    fs::create_directories(out2);
    const std::string said2 =
        Output(salvor + "recover --video-sample " + Quote(aud) + " --mode usb --to " + Quote(out2) +
               " " + Quote(image) + " 2>&1 >/dev/null");
    EXPECT_NE(said2.find("switched on VideoSample02 "), std::string::npos) << said2;
    for (const auto& e : fs::recursive_directory_iterator(out2))
      EXPECT_TRUE(e.path().extension() != ".mov" && e.path().extension() != ".mp4") << e.path();
  }

  // Unusable samples, and another edition, are usage errors; nothing is scanned or written.
  const fs::path empty = tmp / "empty.mp4";
  std::ofstream(empty).close();
  const fs::path untouched = tmp / "untouched";
  fs::create_directories(untouched);
  const struct {
    std::string command;
    const char* says;
  } refusals[] = {
      {"recover --video-sample " + Quote(empty), "the file is empty"},
      {"scan --video-sample " + Quote(tmp.path()), "a folder"},
      {"scan --video-sample " + Quote(kClips / "SHA256SUMS"), "not an MP4 or MOV"},
      {"--edition MtsRepair recover --video-sample " + Quote(kClips / "start.mp4"),
       "MovRepair edition"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.command);
    const std::string run =
        salvor + r.command + " --mode usb " +
        (r.command.find("recover") != std::string::npos ? "--to " + Quote(untouched) + " "
                                                        : std::string()) +
        Quote(image);
    EXPECT_EQ(RunCommand(run + " >/dev/null 2>&1"), 2);
    EXPECT_NE(Output(run + " 2>&1").find(r.says), std::string::npos);
  }
  EXPECT_TRUE(fs::is_empty(untouched));
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A raw image with one whole clip and moov atoms whose tables lie: the clip is rebuilt, the
// lies neither crash the scan nor become files.
TEST(VideoCards, HostileMoovAtomsAreIgnored) {
  TempDir tmp;
  const fs::path image = tmp / "hostile.img";
  std::vector<uint8_t> disk(24 << 20, 0);
  std::ifstream clip(kClips / "end.mp4", std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(clip)), {});
  ASSERT_FALSE(bytes.empty());
  std::copy(bytes.begin(), bytes.end(), disk.begin() + (1 << 20));
  // Copies of the clip's moov with one field each made hostile, one per 64 KiB.
  size_t moov = 0;
  for (size_t p = 0; p + 8 <= bytes.size();) {
    const uint32_t size =
        (uint32_t{bytes[p]} << 24) | (bytes[p + 1] << 16) | (bytes[p + 2] << 8) | bytes[p + 3];
    if (std::string(bytes.begin() + p + 4, bytes.begin() + p + 8) == "moov") moov = p;
    if (size < 8) break;
    p += size;
  }
  ASSERT_NE(moov, 0u);
  const std::vector<uint8_t> good(bytes.begin() + moov, bytes.end());
  auto find = [&](const char* type) {
    for (size_t i = 4; i + 4 <= good.size(); ++i)
      if (std::equal(type, type + 4, good.begin() + i)) return i - 4;
    return size_t{0};
  };
  const size_t stsz = find("stsz"), stco = find("stco"), stsc = find("stsc"), trak = find("trak");
  ASSERT_TRUE(stsz && stco && stsc && trak);
  std::vector<std::vector<uint8_t>> hostile;
  auto variant = [&](size_t at, uint32_t value) {
    std::vector<uint8_t> v = good;
    Put32(v, at, value);
    hostile.push_back(std::move(v));
  };
  variant(stsz + 16, 0xFFFFFFF0);                // sample count far past the atom
  variant(stco + 12, 0x7FFFFFFF);                // chunk-offset count far past the atom
  variant(stsc + 16, 0);                         // first chunk 0
  variant(trak, 0xFFFFFF00);                     // a track larger than the moov
  variant(trak, 3);                              // a track smaller than its header
  variant(stsz + 12, 1);                         // a fixed sample size...
  Put32(hostile.back(), stsz + 16, 0x00FFFFFF);  // ...repeated sixteen million times
  variant(0, 0x2800000);                         // a moov of 40 MiB
  size_t at = 8 << 20;
  for (const auto& v : hostile) {
    std::copy(v.begin(), v.end(), disk.begin() + at + 77);
    at += 0x10000;
  }
  std::ofstream(image, std::ios::binary)
      .write(reinterpret_cast<const char*>(disk.data()), static_cast<std::streamsize>(disk.size()));
  UnchangedGuard guard(image);
  const Outcome o = RecoverAndCompare(
      image, {{"end.mp4", bytes.size(), Sha256File(kClips / "end.mp4")}}, tmp / "out");
  EXPECT_EQ(o.rebuilt, 1u);
  EXPECT_EQ(o.identical, 1u);
}

}  // namespace
}  // namespace salvor
