#include "video/video_sample_probe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "carving/video_marks.h"
#include "platform/platform.h"
#include "video/mp4_scan.h"

namespace salvor {

namespace {
// Bounds the walk over a hostile file of tiny atoms.
constexpr uint32_t kMaxTopAtoms = 100000;
// A sample of more units than this is not followed further (and does not count).
constexpr uint32_t kMaxUnitsPerSample = 1024;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

bool Printable(const uint8_t* type) {
  return std::all_of(type, type + 4, [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}

bool TypeIs(const uint8_t* type, const char* name) {
  return std::memcmp(type, name, 4) == 0;
}

// The atoms a QuickTime or ISO media file may start with.
bool FirstAtomType(const uint8_t* type) {
  for (const char* name : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot", "uuid"})
    if (TypeIs(type, name)) return true;
  return false;
}

// Whether some track's handler is video, to tell "no video track" from broken tables.
bool HasVideoHandler(std::span<const uint8_t> moov) {
  for (size_t i = 0; i + 16 <= moov.size(); ++i)
    if (TypeIs(&moov[i], "hdlr") && TypeIs(&moov[i + 12], "vide")) return true;
  return false;
}

// Whether the sample is a chain of units, each a u32 length and that many bytes, that ends
// exactly at the sample's end: the layout whose units the computed-run rule follows.
bool UnitChainFillsSample(const ClipReader& read, uint64_t offset, uint32_t size) {
  uint64_t at = 0;
  for (uint32_t units = 0; units < kMaxUnitsPerSample; ++units) {
    std::array<uint8_t, 4> length{};
    if (at + 4 > size || !read(offset + at, length)) return false;
    const uint32_t e = Be32(length.data());
    if (e == 0) return false;
    at += 4 + uint64_t{e};
    if (at == size) return true;
    if (at > size) return false;
  }
  return false;
}

bool MostOf(uint32_t hits, uint32_t examined) {
  // Cameras write their samples alike: in real clips a detector finds either all samples
  // but the first one or two, or about half at most. Nine in ten leaves room for the
  // odd first sample and still refuses a detector that would miss runs of samples.
  return uint64_t{hits} * 10 >= uint64_t{examined} * 9;
}

// Counts which detectors find the first samples of the video track.
std::string CountSamples(const ClipReader& read, uint64_t clip_size, const MoovSummary& moov,
                         VideoSampleCounts& counts) {
  const size_t n = std::min<size_t>(moov.samples.size(), kProbedSamples);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t offset = moov.samples[i];
    const uint32_t size = moov.sizes[i];
    if (offset + size > clip_size)
      return "its video samples lie past the end of the file (the clip is cut short)";
    ++counts.examined;
    std::array<uint8_t, 5> head{};
    const size_t got = std::min<size_t>(size, head.size());
    if (!read(offset, std::span(head.data(), got)))
      return FormatA("it could not be read at byte %llu", static_cast<unsigned long long>(offset));
    if (got < 4) continue;
    const uint32_t v = Be32(head.data());
    if (offset % 4 == 0 && (v == 32 || v == 36 || v == 40)) ++counts.sample20;
    if (v == 2) ++counts.sample02;
    if (head[0] == 0 && head[1] == 0 && head[2] == 1) ++counts.sample01;
    if (UnitStartsAt(std::span<const uint8_t>(head.data(), got), size, 0) &&
        UnitChainFillsSample(read, offset, size))
      ++counts.sample_size;
  }
  return "";
}

// The whole moov atom of the clip, or why there is none.
std::string FindMoov(const ClipReader& read, uint64_t clip_size, std::vector<uint8_t>& moov) {
  uint64_t at = 0;
  for (uint32_t atoms = 0; atoms < kMaxTopAtoms && at + 8 <= clip_size; ++atoms) {
    std::array<uint8_t, 16> header{};
    if (!read(at, std::span(header.data(), 8)))
      return FormatA("it could not be read at byte %llu", static_cast<unsigned long long>(at));
    const uint8_t* type = header.data() + 4;
    if (!Printable(type) || (atoms == 0 && !FirstAtomType(type)))
      return atoms == 0 ? "it is not an MP4 or MOV file (it starts with no ftyp, moov or mdat atom)"
                        : FormatA("its atoms are damaged at byte %llu, before any moov",
                                  static_cast<unsigned long long>(at));
    const uint64_t left = clip_size - at;
    uint64_t size = Be32(header.data());
    uint64_t header_size = 8;
    if (size == 1) {
      if (left < 16 || !read(at + 8, std::span(header.data() + 8, 8)))
        return "the file is cut short inside an atom header";
      size = (uint64_t{Be32(header.data() + 8)} << 32) | Be32(header.data() + 12);
      header_size = 16;
    } else if (size == 0) {
      size = left;  // the last atom runs to the end of the file
    }
    const std::string name(reinterpret_cast<const char*>(type), 4);
    if (size < header_size)
      return FormatA("its '%s' atom at byte %llu has an impossible size", name.c_str(),
                     static_cast<unsigned long long>(at));
    if (TypeIs(type, "moov")) {
      if (size > left) return "its moov atom is cut short (the file is truncated)";
      // The scan passes larger moov atoms over, so such a clip could never be matched.
      if (size > kMaxMoovSize) return "its moov atom is larger than 32 MiB";
      moov.resize(static_cast<size_t>(size));
      if (!read(at, moov))
        return FormatA("it could not be read at byte %llu", static_cast<unsigned long long>(at));
      return "";
    }
    if (size > left)
      return FormatA("the file is cut short inside its '%s' atom, before any moov", name.c_str());
    at += size;
  }
  return "it has no moov atom (the index of its samples)";
}
}  // namespace

VideoSampleProbe ProbeVideoSample(const ClipReader& read, uint64_t clip_size) {
  VideoSampleProbe probe;
  if (clip_size == 0) {
    probe.error = "the file is empty";
    return probe;
  }
  std::vector<uint8_t> moov_bytes;
  probe.error = FindMoov(read, clip_size, moov_bytes);
  if (!probe.ok()) return probe;
  const MoovSummary moov = ParseMoov(moov_bytes);
  if (!moov.ok || moov.samples.size() != moov.sizes.size()) {
    probe.error = HasVideoHandler(moov_bytes)
                      ? "its video track has fewer than five samples, or its sample tables are "
                        "damaged"
                      : "its moov describes no video track";
    return probe;
  }
  probe.error = CountSamples(read, clip_size, moov, probe.counts);
  if (!probe.ok()) return probe;
  const VideoSampleCounts& c = probe.counts;
  probe.switches.sample_size = MostOf(c.sample_size, c.examined);
  probe.switches.sample01 = MostOf(c.sample01, c.examined);
  probe.switches.sample02 = MostOf(c.sample02, c.examined);
  probe.switches.sample20 = MostOf(c.sample20, c.examined);
  const VideoSampleSwitches& s = probe.switches;
  if (!s.sample_size && !s.sample01 && !s.sample02 && !s.sample20)
    probe.error = FormatA(
        "no sample detector finds its video samples (of the first %u: length-prefixed units %u, "
        "00 00 01 %u, length 2 %u, length 32/36/40 %u; nine in ten are needed)",
        c.examined, c.sample_size, c.sample01, c.sample02, c.sample20);
  return probe;
}

VideoSampleProbe ProbeVideoSample(std::span<const uint8_t> clip) {
  const ClipReader read = [clip](uint64_t offset, std::span<uint8_t> out) {
    if (offset > clip.size() || out.size() > clip.size() - offset) return false;
    std::copy_n(clip.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  };
  return ProbeVideoSample(read, clip.size());
}

VideoSampleProbe ProbeVideoSampleFile(std::u16string_view path) {
  VideoSampleProbe probe;
  if (!platform::IsRegularFile(path)) {
    probe.error = !platform::PathExists(path) ? "it does not exist"
                  : platform::IsFolder(path)  ? "it is a folder, not a clip"
                                              : "it is not a regular file";
    return probe;
  }
  int error = 0;
  const std::unique_ptr<platform::RawDevice> file = platform::OpenRawDevice(path, error);
  if (!file) {
    probe.error = "it cannot be opened";
    return probe;
  }
  const ClipReader read = [&file](uint64_t offset, std::span<uint8_t> out) {
    if (out.size() > UINT32_MAX) return false;
    int read_error = 0;
    const auto bytes = static_cast<uint32_t>(out.size());
    return file->Read(offset, bytes, out.data(), 0, read_error) == bytes && read_error == 0;
  };
  return ProbeVideoSample(read, file->Length());
}

}  // namespace salvor
