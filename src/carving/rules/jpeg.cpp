#include <cstring>

#include "carving/rules/exif.h"
#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint64_t kGrowth = 8388608;
constexpr uint64_t kMaxReadLength = 0x10000000;
constexpr uint64_t kMaxShortfall = 0x100000;
// Scratch word: where the search for the end marker goes on; 0 while the start of the
// scan data is not found yet.
constexpr size_t kScanPosition = 0;
// Scratch words: where the last picture of a multi-picture file ends, where it starts
// (0: a single picture), and the size the index gives the first picture.
constexpr size_t kMultiEnd = 1;
constexpr size_t kMultiStart = 2;
constexpr size_t kFirstPictureSize = 3;
constexpr uint16_t kMpEntryTag = 0xB002;
constexpr uint32_t kMpEntryBytes = 16;

enum class Walk { kFound, kBad, kNeedMore };

// The EXIF block of an APP1 segment (`segment` from the byte after its length field):
// texts for naming, replacing those of an earlier segment when it has any.
void ReadApp1(CarvedHit& hit, std::span<const uint8_t> segment) {
  if (!BytesAre(segment, 0, std::string_view("Exif\0\0", 6))) return;
  std::span<const uint8_t> tiff = segment.subspan(6);
  const bool little = BytesAre(tiff, 0, "II\x2A") && tiff[3] == 0 && Le32(tiff, 4) == 8;
  const bool big = BytesAre(tiff, 0, std::string_view("MM\0\x2A", 4)) && Be32(tiff, 4) == 8;
  if (!little && !big) return;
  PhotoTexts texts;
  ReadExifTexts(tiff, texts);
  auto note = BuildAnnotation(texts.make, texts.model, u"", texts.date);
  if (note) hit.annotation = std::move(note);
}

// The multi-picture index of an APP2 "MPF" segment (`segment` from the byte after its
// length field, found `at` bytes into the file): the pictures stored after the first one
// lie behind its end-of-image marker, at offsets counted from the index's own TIFF header.
void ReadMultiPicture(CarvedHit& hit, std::span<const uint8_t> segment, uint64_t at) {
  if (!BytesAre(segment, 0, std::string_view("MPF\0", 4))) return;
  std::span<const uint8_t> tiff = segment.subspan(4);
  const bool little = BytesAre(tiff, 0, "II\x2A") && tiff[3] == 0;
  const bool big = BytesAre(tiff, 0, std::string_view("MM\0\x2A", 4));
  if (!little && !big) return;
  const auto u16 = [&](uint64_t off) -> uint32_t {
    return off + 2 > tiff.size() ? 0 : little ? Le16(tiff, off) : Be16(tiff, off);
  };
  const auto u32 = [&](uint64_t off) -> uint32_t {
    return off + 4 > tiff.size() ? 0 : little ? Le32(tiff, off) : Be32(tiff, off);
  };
  const uint64_t ifd = u32(4);
  const uint32_t entries = u16(ifd);
  const uint64_t base = at + 4;  // file offset of the TIFF header
  for (uint32_t i = 0; i < entries; ++i) {
    const uint64_t entry = ifd + 2 + 12 * uint64_t{i};
    if (entry + 12 > tiff.size()) return;
    if (u16(entry) != kMpEntryTag) continue;
    const uint64_t count = u32(entry + 4);
    const uint64_t list = u32(entry + 8);
    if (count % kMpEntryBytes != 0 || list > tiff.size() || count > tiff.size() - list) return;
    for (uint64_t e = list; e < list + count; e += kMpEntryBytes) {
      const uint64_t size = u32(e + 4);
      const uint64_t offset = u32(e + 8);
      if (offset == 0) {
        // The first picture, which this file starts with.
        hit.scratch[kFirstPictureSize] = static_cast<uint32_t>(size);
        continue;
      }
      const uint64_t end = base + offset + size;
      if (end > kMaxReadLength) return;
      if (end > hit.scratch[kMultiEnd]) {
        hit.scratch[kMultiEnd] = static_cast<uint32_t>(end);
        hit.scratch[kMultiStart] = static_cast<uint32_t>(base + offset);
      }
    }
    return;
  }
}

// Walks the marker segments before the scan data; on kFound `scan` is the offset of the
// start-of-scan marker.
Walk WalkMarkers(CarvedHit& hit, std::span<const uint8_t> b, uint64_t& scan) {
  const uint64_t n = b.size();
  uint64_t pos = 0;
  const auto ran_out = [&](uint64_t needed_end) {
    return needed_end - n < kMaxShortfall ? Walk::kNeedMore : Walk::kBad;
  };
  const auto ended_at = [&](uint64_t at) { return n - at > 2 ? Walk::kBad : Walk::kNeedMore; };
  for (;;) {
    if (pos >= n) return ran_out(pos + 1);
    if (b[pos] != 0xFF) return ended_at(pos);
    while (pos < n && b[pos] == 0xFF) ++pos;
    if (pos >= n) return ran_out(pos + 1);
    const uint8_t marker = b[pos++];
    if (marker == 0xDA) {
      scan = pos - 1;
      return Walk::kFound;
    }
    if (marker == 0xD8) continue;
    if (pos + 2 > n) return ran_out(pos + 2);
    const uint16_t length = Be16(b, pos);
    if (length == 0) return ended_at(pos);
    if (marker == 0xE1 && length >= 32) {
      const uint64_t end = std::min<uint64_t>(pos + length, n);
      ReadApp1(hit, b.subspan(pos + 2, end - pos - 2));
    } else if (marker == 0xE2 && length >= 16) {
      const uint64_t end = std::min<uint64_t>(pos + length, n);
      ReadMultiPicture(hit, b.subspan(pos + 2, end - pos - 2), pos + 2);
    }
    pos += length;
  }
}

}  // namespace

// A JPEG ends at the first end-of-image marker after the start of its scan data; the
// marker segments before the scan data are walked by their lengths, so that embedded
// previews (with their own end markers) are passed over.
uint32_t Jpeg(CarvedHit& hit, const HitData& data) {
  if (hit.read_length == 0) {
    hit.read_length =
        static_cast<uint32_t>(std::min<uint64_t>(BytesToDataEnd(hit, data), kMaxReadLength + 1));
  }
  for (;;) {
    if (hit.read_length > kMaxReadLength) return kHitRejected;
    std::span<const uint8_t> b;
    const uint32_t read = ViewAt(hit, data, 0, hit.read_length, b);
    if (read != kHitBytesRead) return StatusOfRead(read);
    uint32_t& scan = hit.scratch[kScanPosition];
    if (scan == 0) {
      uint64_t found = 0;
      const Walk walk = WalkMarkers(hit, b, found);
      if (walk == Walk::kBad) return kHitRejected;
      if (walk == Walk::kFound) scan = static_cast<uint32_t>(found);
    }
    if (scan != 0) {
      const uint8_t* p = b.data() + scan;
      const uint8_t* end = b.data() + b.size();
      while (p + 1 < end) {
        p = static_cast<const uint8_t*>(std::memchr(p, 0xFF, static_cast<size_t>(end - 1 - p)));
        if (p == nullptr) break;
        if (p[1] == 0xD9) {
          hit.size = static_cast<uint64_t>(p - b.data()) + 2;
          // An index is believed only when it knows the first picture's true size.
          const uint64_t multi_end = hit.scratch[kMultiEnd];
          if (multi_end <= hit.size || hit.scratch[kFirstPictureSize] != hit.size) return kHitSized;
          if (multi_end > b.size()) {
            // The later pictures are not in memory yet: wait for them, from the end marker
            // on (the search finds it again).
            scan = static_cast<uint32_t>(p - b.data());
            hit.read_length = multi_end;
            break;
          }
          // Taken only when the last picture really starts there; otherwise the first
          // picture alone is the file.
          const uint64_t start = hit.scratch[kMultiStart];
          if (start >= hit.size && BytesAre(b, start, "\xFF\xD8\xFF")) hit.size = multi_end;
          return kHitSized;
        }
        ++p;
      }
      if (p == nullptr || p + 1 >= end) {
        // Resume at the last byte: it may be the first half of the marker.
        scan = static_cast<uint32_t>(b.size() - 1);
        hit.read_length = static_cast<uint32_t>(hit.read_length + kGrowth);
      }
    } else {
      hit.read_length = static_cast<uint32_t>(hit.read_length + kGrowth);
    }
  }
}

}  // namespace salvor::size_rules
