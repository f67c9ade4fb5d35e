/*
 * Adds the --video-sample option and, before start-up, turns its clip into start-up options. The
 * edition must be empty or MovRepair, compared ignoring ASCII case; the clip is then probed. On
 * success the edition is set to MovRepair and the probe's detector switches are copied into the
 * options, and the names of the switches it turned on are printed on stderr.
 */
#include "cli/video_sample.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/strings.h"
#include "cli/commands.h"
#include "video/video_sample_probe.h"

namespace salvor::cli {

namespace {
constexpr char16_t kMovEdition[] = u"MovRepair";

// Lowers only ASCII A to Z. std::equal with both ranges also fails when the lengths differ, so a
// prefix such as "Mov" does not match.
bool SameEdition(const std::u16string& a, std::u16string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    return lower(x) == lower(y);
  });
}
}  // namespace

void AddVideoSampleOption(CLI::App& sub, std::string& sample_path) {
  sub.add_option("--video-sample", sample_path,
                 "A good MP4/MOV clip from the same camera: rebuild fragmented MP4/MOV videos "
                 "(the MovRepair edition) with the sample detectors that find its samples");
}

int ApplyVideoSample(const std::string& sample_path, app::StartupOptions& options) {
  if (sample_path.empty()) return kExitDone;
  // An empty edition means none was asked for, so the sample may choose MovRepair; "movrepair"
  // counts as the same edition.
  if (!options.edition.empty() && !SameEdition(options.edition, kMovEdition)) {
    PrintError(
        "--video-sample rebuilds MP4/MOV videos in the MovRepair edition; it cannot run "
        "as the " +
        Utf16ToUtf8(options.edition) + " edition");
    return kExitUsage;
  }
  const VideoSampleProbe probe = ProbeVideoSampleFile(Utf8ToUtf16(sample_path));
  if (!probe.ok()) {
    PrintError("the video sample " + sample_path + " cannot be used: " + probe.error);
    return kExitUsage;
  }
  // The options change only after the probe succeeded, so a usage error leaves them as they were
  // given.
  options.edition = kMovEdition;
  options.video_samples = probe.switches;
  const VideoSampleSwitches& s = probe.switches;
  // Names are joined with ", " in the fixed order below: with sample_size and sample01 on, the
  // line reads "VideoSampleSize, VideoSample01". When no switch is on, the list printed is empty.
  std::string chosen;
  auto add = [&chosen](bool on, const char* name) {
    if (!on) return;
    if (!chosen.empty()) chosen += ", ";
    chosen += name;
  };
  add(s.sample_size, "VideoSampleSize");
  add(s.sample20, "VideoSample20");
  add(s.sample02, "VideoSample02");
  add(s.sample01, "VideoSample01");
  std::fprintf(stderr, "salvor: the video sample switched on %s (from its first %u samples)\n",
               chosen.c_str(), probe.counts.examined);
  return kExitDone;
}

}  // namespace salvor::cli
