// Choosing the sample detectors from a good clip: real encoders' clips made with ffmpeg,
// made-up clips for the layouts no encoder here writes, and clips that must be refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "support/test_support.h"
#include "video/video_sample_probe.h"

namespace salvor {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using test::RunCommand;
using test::TempDir;
using test::ToolAvailable;

void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

Bytes Atom(const std::string& type, const Bytes& content) {
  Bytes b;
  Put32(b, static_cast<uint32_t>(8 + content.size()));
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), content.begin(), content.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// ftyp, an mdat holding `samples` one per chunk after `pad` bytes, then the moov with one
// track of handler `handler`.
Bytes MakeClip(const std::vector<Bytes>& samples, const std::string& handler = "vide",
               uint32_t pad = 0) {
  const Bytes ftyp = Atom("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
  Bytes data(pad, 0);
  Bytes stsz, stco;
  Put32(stsz, 0);
  Put32(stsz, 0);
  Put32(stsz, static_cast<uint32_t>(samples.size()));
  Put32(stco, 0);
  Put32(stco, static_cast<uint32_t>(samples.size()));
  for (const Bytes& s : samples) {
    Put32(stsz, static_cast<uint32_t>(s.size()));
    Put32(stco, static_cast<uint32_t>(ftyp.size() + 8 + data.size()));
    data.insert(data.end(), s.begin(), s.end());
  }
  Bytes stsc;
  for (uint32_t w : {0u, 1u, 1u, 1u, 1u}) Put32(stsc, w);
  Bytes hdlr;
  for (uint32_t w : {0u, 0u}) Put32(hdlr, w);
  hdlr.insert(hdlr.end(), handler.begin(), handler.end());
  Put32(hdlr, 0);
  const Bytes stbl =
      Atom("stbl", Cat({Atom("stsc", stsc), Atom("stsz", stsz), Atom("stco", stco)}));
  Bytes mvhd;
  for (uint32_t w : {0u, 0u, 0u, 1000u, 1000u}) Put32(mvhd, w);
  const Bytes moov = Atom(
      "moov", Cat({Atom("mvhd", mvhd),
                   Atom("trak", Atom("mdia", Cat({Atom("hdlr", hdlr), Atom("minf", stbl)})))}));
  return Cat({ftyp, Atom("mdat", data), moov});
}

// A sample that starts with a unit of `first` bytes (header byte 0x09, an access-unit
// delimiter, when it is 2; else 0x41) and goes on with one 600-byte slice unit.
Bytes Sample(uint32_t first) {
  Bytes s;
  Put32(s, first);
  s.push_back(first == 2 ? 0x09 : 0x41);
  s.resize(4 + first, 0x5A);
  Put32(s, 600);
  s.push_back(0x41);
  s.resize(s.size() + 599, 0x33);
  return s;
}

std::vector<Bytes> Samples(size_t n, uint32_t first) {
  return std::vector<Bytes>(n, Sample(first));
}

struct Switches {
  bool size, s20, s02, s01;
};

void ExpectSwitches(const VideoSampleProbe& p, Switches want) {
  ASSERT_TRUE(p.ok()) << p.error;
  EXPECT_EQ(p.switches.sample_size, want.size);
  EXPECT_EQ(p.switches.sample20, want.s20);
  EXPECT_EQ(p.switches.sample02, want.s02);
  EXPECT_EQ(p.switches.sample01, want.s01);
}

// Clips of the encoders an ffmpeg here has, in MP4 and MOV: which detectors find them.
TEST(VideoSampleProbe, EncodersClipsChooseTheirDetectors) {
  if (!ToolAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* name;
    const char* encoder;
    const char* options;
    bool refused;  // no detector finds nine in ten of its samples
    Switches want;
  };
  // Length-prefixed H.264 and H.265 units fill each sample; an access-unit delimiter of
  // 2 bytes starts each sample instead when the encoder writes one; MPEG-4 part 2 samples
  // start with a start code. H.265 without delimiters starts many samples with a
  // non-reference unit, whose header byte reads as type 0 to the computed-run rule.
  const Case cases[] = {
      {"x264", "libx264", "-c:v libx264 -preset ultrafast", false, {true, false, false, false}},
      {"x264aud",
       "libx264",
       "-c:v libx264 -preset ultrafast -x264-params aud=1",
       false,
       {false, false, true, false}},
      {"x265aud",
       "libx265",
       "-c:v libx265 -preset ultrafast -x265-params log-level=error:aud=1",
       false,
       {true, false, false, false}},
      {"x265", "libx265", "-c:v libx265 -preset ultrafast -x265-params log-level=error", true, {}},
      {"mpeg4", "mpeg4", "-c:v mpeg4", false, {false, false, false, true}},
  };
  TempDir tmp;
  const std::string encoders = [] {
    std::string out;
    if (std::FILE* p = ::popen("ffmpeg -hide_banner -encoders 2>/dev/null", "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }();
  for (const Case& c : cases) {
    if (encoders.find(std::string(" ") + c.encoder + " ") == std::string::npos) {
      std::printf("%s skipped: ffmpeg has no %s\n", c.name, c.encoder);
      continue;
    }
    for (const char* container : {"mp4", "mov"}) {
      SCOPED_TRACE(std::string(c.name) + "." + container);
      const fs::path clip = tmp / (std::string(c.name) + "." + container);
      ASSERT_EQ(RunCommand("ffmpeg -v error -y -f lavfi -i testsrc2=size=160x120:rate=25:duration=2"
                           " -f lavfi -i sine=duration=2 -c:a aac -shortest " +
                           std::string(c.options) + " '" + clip.string() + "'"),
                0);
      const VideoSampleProbe p = ProbeVideoSampleFile(Utf8ToUtf16(clip.string()));
      if (c.refused) {
        EXPECT_NE(p.error.find("no sample detector"), std::string::npos) << p.error;
      } else {
        ExpectSwitches(p, c.want);
        EXPECT_EQ(p.counts.examined, 50u);
      }
    }
  }
}

// Layouts no encoder here writes, and the nine-in-ten line.
TEST(VideoSampleProbe, MadeUpLayoutsAndTheThreshold) {
  // Every sample starts with a 32- or 36-byte unit at a multiple of 4: the marker and the
  // computed-run rule both find them.
  std::vector<Bytes> units32 = Samples(20, 32);
  units32[3] = Sample(36);
  ExpectSwitches(ProbeVideoSample(MakeClip(units32)), {true, true, false, false});
  // Off a multiple of 4 the marker cannot find them.
  ExpectSwitches(ProbeVideoSample(MakeClip(units32, "vide", 2)), {true, false, false, false});
  // Eighteen of twenty delimiters is enough, seventeen is not.
  std::vector<Bytes> aud = Samples(20, 2);
  aud[0] = aud[1] = Sample(700);
  ExpectSwitches(ProbeVideoSample(MakeClip(aud)), {false, false, true, false});
  aud[2] = Sample(700);
  const VideoSampleProbe refused = ProbeVideoSample(MakeClip(aud));
  EXPECT_NE(refused.error.find("no sample detector"), std::string::npos) << refused.error;
  // A sample whose units do not add up to its size is not a unit chain.
  std::vector<Bytes> ragged = Samples(10, 700);
  for (Bytes& s : ragged) s.push_back(0);
  EXPECT_FALSE(ProbeVideoSample(MakeClip(ragged)).ok());
  // Only the first samples are read.
  const VideoSampleProbe many = ProbeVideoSample(MakeClip(Samples(300, 700)));
  ExpectSwitches(many, {true, false, false, false});
  EXPECT_EQ(many.counts.examined, kProbedSamples);
}

TEST(VideoSampleProbe, UnusableClipsAreRefusedWithTheReason) {
  const Bytes good = MakeClip(Samples(8, 700));
  ASSERT_TRUE(ProbeVideoSample(good).ok());
  Bytes wrong_start = good;
  wrong_start[4] = 'x';
  Bytes samples_past_end = MakeClip(Samples(8, 700));
  // The last chunk offset (the moov's last word) points past the file.
  samples_past_end[samples_past_end.size() - 2] = 0x7F;
  const struct {
    const char* name;
    Bytes clip;
    const char* reason;
  } cases[] = {
      {"empty", {}, "empty"},
      {"text", Bytes(200, 'a'), "not an MP4 or MOV"},
      {"short", {0, 0, 0}, "no moov"},
      {"not an ftyp first", wrong_start, "not an MP4 or MOV"},
      {"moov cut short", Bytes(good.begin(), good.end() - 5), "moov atom is cut short"},
      {"mdat cut short", Bytes(good.begin(), good.begin() + 40), "cut short inside its 'mdat'"},
      {"no video track", MakeClip(Samples(8, 700), "soun"), "no video track"},
      {"four samples", MakeClip(Samples(4, 700)), "fewer than five samples"},
      {"samples past the end", samples_past_end, "past the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoSampleProbe p = ProbeVideoSample(c.clip);
    EXPECT_FALSE(p.ok());
    EXPECT_NE(p.error.find(c.reason), std::string::npos) << p.error;
  }
  // Cut anywhere, the clip is refused or read, never overrun.
  for (size_t cut = 0; cut < good.size(); ++cut)
    (void)ProbeVideoSample(std::span<const uint8_t>(good.data(), cut));

  TempDir tmp;
  const fs::path zero = tmp / "zero.mp4";
  std::ofstream(zero).close();
  for (const auto& [path, reason] : {std::pair{tmp.path(), "folder"}, std::pair{zero, "empty"},
                                     std::pair{tmp / "missing.mp4", "does not exist"}}) {
    const VideoSampleProbe p = ProbeVideoSampleFile(Utf8ToUtf16(path.string()));
    EXPECT_NE(p.error.find(reason), std::string::npos) << path << ": " << p.error;
  }
}

}  // namespace
}  // namespace salvor
