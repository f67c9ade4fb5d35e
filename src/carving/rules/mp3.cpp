#include <string>
#include <string_view>

#include "base/strings.h"
#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"
#include "fs/fat/fat_dir_entry.h"
#include "platform/platform.h"

namespace salvor::size_rules {

namespace {

constexpr uint32_t kStep = 65536;
constexpr uint32_t kMaxTagSize = 0xA00000;
constexpr uint32_t kMinItems = 11;

// Scratch words.
constexpr size_t kTagState = 0;  // 0 nothing yet, 1 after an ID3v2 tag, 2 after an APE tag
constexpr size_t kItems = 1;     // frames and tags accepted

// Bitrates in kbit/s by [MPEG-1 ? 0 : 1][layer I, II, III][index].
constexpr uint16_t kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
// Sample rates by version field (0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1) and index.
constexpr uint32_t kRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

// Reads one text frame's content: an encoding byte, then the text.
std::u16string FrameText(std::span<const uint8_t> body) {
  if (body.empty()) return {};
  const uint8_t encoding = body[0];
  std::span<const uint8_t> text = body.subspan(1);
  std::u16string out;
  switch (encoding) {
    case 0: {
      std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size());
      bytes = bytes.substr(0, bytes.find('\0'));
      out = platform::DecodeCodePage(FatCodePage(), bytes);
      break;
    }
    case 1: {
      if (text.size() < 2) return {};
      const bool little = text[0] == 0xFF && text[1] == 0xFE;
      const bool big = text[0] == 0xFE && text[1] == 0xFF;
      if (!little && !big) return {};
      for (size_t i = 2; i + 1 < text.size(); i += 2) {
        const char16_t unit = little ? static_cast<char16_t>(text[i] | (text[i + 1] << 8))
                                     : static_cast<char16_t>((text[i] << 8) | text[i + 1]);
        if (unit == 0) break;
        out.push_back(unit);
      }
      break;
    }
    case 3: {
      std::string_view bytes(reinterpret_cast<const char*>(text.data()), text.size());
      out = Utf8ToUtf16(bytes.substr(0, bytes.find('\0')));
      break;
    }
    default:
      break;
  }
  return out;
}

// The artist and title frames of an ID3v2 tag whose header is at the start of `b`.
void ReadTagTexts(CarvedHit& hit, std::span<const uint8_t> b, uint64_t tag_end) {
  const uint8_t version = b[3];
  std::u16string artist, title;
  size_t pos = 10;
  while (pos + 10 <= tag_end && b.size() - pos >= 1034) {
    uint32_t size = Be32(b, pos + 4);
    if (version == 4) {  // frame sizes of version 2.4 are 7 bits a byte
      size = ((size >> 24) & 0x7F) << 21 | ((size >> 16) & 0x7F) << 14 | ((size >> 8) & 0x7F) << 7 |
             (size & 0x7F);
    }
    if (size == 0) break;
    const bool is_artist = BytesAre(b, pos, "TPE1");
    const bool is_title = BytesAre(b, pos, "TIT2");
    if ((is_artist || is_title) && size >= 2 && size <= 259 && pos + 10 + size <= b.size()) {
      std::u16string text = FrameText(b.subspan(pos + 10, size));
      (is_artist ? artist : title) = std::move(text);
    }
    pos += 10 + uint64_t{size};
  }
  if (!artist.empty() || !title.empty()) hit.annotation = BuildAnnotation(artist, u"", title, u"");
}

// The length of the MPEG audio frame whose header starts `h`; 0 when it is not one.
uint32_t MpegFrameLength(std::span<const uint8_t> h) {
  if (h.size() < 4 || h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const uint32_t version = (h[1] >> 3) & 3;
  const uint32_t layer_bits = (h[1] >> 1) & 3;
  const uint32_t rate_index = (h[2] >> 2) & 3;
  const uint32_t bitrate_index = h[2] >> 4;
  if (version == 1 || layer_bits == 0 || rate_index == 3 || bitrate_index == 0 ||
      bitrate_index == 15) {
    return 0;
  }
  const uint32_t layer = 4 - layer_bits;  // 1, 2 or 3
  const uint32_t bitrate = kBitrates[version == 3 ? 0 : 1][layer - 1][bitrate_index] * 1000u;
  const uint32_t rate = kRates[version][rate_index];
  const uint32_t padding = (h[2] >> 1) & 1;
  if (layer == 1) return (12 * bitrate / rate + padding) * 4;
  const uint32_t factor = (layer == 3 && version != 3) ? 72 : 144;
  return factor * bitrate / rate + padding;
}

}  // namespace

// Walks an MP3 file: an optional ID3v2 tag, then audio frames, ID3v1 and APE tags; the
// file ends where none of them follows.
uint32_t Mp3(CarvedHit& hit, const HitData& data) {
  for (;;) {
    std::span<const uint8_t> b;
    const uint32_t read = ViewAt(hit, data, hit.read_offset, kStep, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    if (hit.scratch[kTagState] == 0 && hit.read_offset == 0 && BytesAre(b, 0, "ID3") && b[3] >= 2 &&
        b[3] <= 4 && ((b[6] | b[7] | b[8] | b[9]) & 0x80) == 0) {
      const uint32_t tag_size = (b[6] << 21) | (b[7] << 14) | (b[8] << 7) | b[9];
      if (tag_size <= kMaxTagSize) {
        ReadTagTexts(hit, b, 10 + uint64_t{tag_size});
        // A version 2.4 tag may end with a 10-byte footer.
        const uint64_t footer = (b[3] == 4 && (b[5] & 0x10)) ? 10 : 0;
        hit.read_offset = tag_size + 10 + footer;
        hit.scratch[kTagState] = 1;
        continue;
      }
    }
    uint64_t advance = 0;
    if (BytesAre(b, 0, "APETAGEX")) {
      if (hit.scratch[kTagState] == 1) {
        advance = Le32(b, 12);
        hit.scratch[kTagState] = 2;
      } else {
        advance = 32;
      }
    } else if (BytesAre(b, 0, "TAG")) {
      advance = 128;
    } else {
      advance = MpegFrameLength(b);
    }
    if (advance == 0) {
      if (hit.scratch[kItems] < kMinItems) return kHitRejected;
      hit.size = hit.read_offset;
      return kHitSized;
    }
    ++hit.scratch[kItems];
    hit.read_offset += advance;
  }
}

}  // namespace salvor::size_rules
