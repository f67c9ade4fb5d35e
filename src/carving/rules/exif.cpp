#include "carving/rules/exif.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "carving/rules/rule_bytes.h"
#include "fs/fat/fat_dir_entry.h"
#include "platform/platform.h"

namespace salvor::size_rules {

namespace {

constexpr uint32_t kMaxEntries = 512;
constexpr uint32_t kMaxListedIfds = 512;
// Bounds on crafted files: how deep sub-IFDs nest, how many IFDs a file may have in all,
// and how many strip or tile pairs a walk compares one by one.
constexpr int kMaxDepth = 8;
constexpr size_t kMaxIfds = 1024;
constexpr uint64_t kMaxPairs = 1 << 20;
constexpr size_t kMaxText = 64;

enum : uint16_t {
  kTagMake = 271,
  kTagModel = 272,
  kTagStripOffsets = 273,
  kTagStripByteCounts = 279,
  kTagSoftware = 305,
  kTagDateTime = 306,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagSubIfds = 330,
  kTagJpegOffset = 513,
  kTagJpegLength = 514,
  kTagExifIfd = 34665,
  kTagDateOriginal = 36867,
  kTagDateDigitized = 36868,
};

uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
      return 4;
    case 5:
    case 10:
    case 12:
      return 8;
    default:
      return 0;
  }
}

struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint64_t length = 0;    // bytes of the value
  uint64_t value_at = 0;  // where the value lies, from the TIFF header
};

bool IsText(const Entry& e) {
  return TypeSize(e.type) == 1;
}

class IfdReader {
 public:
  IfdReader(std::span<const uint8_t> tiff, bool tiff_file, PhotoTexts& texts)
      : b_(tiff), big_(tiff.size() >= 2 && tiff[0] == 'M'), tiff_file_(tiff_file), texts_(texts) {}

  uint32_t U16(uint64_t off) const {
    if (off > b_.size()) return 0;
    return big_ ? Be16(b_, off) : Le16(b_, off);
  }
  uint32_t U32(uint64_t off) const {
    if (off > b_.size()) return 0;
    return big_ ? Be32(b_, off) : Le32(b_, off);
  }

  // Element `i` of a numeric value (bytes, shorts or longs).
  uint64_t Element(const Entry& e, uint64_t i) const {
    const uint32_t size = TypeSize(e.type);
    const uint64_t at = e.value_at + i * size;
    if (size == 1) return at < b_.size() ? b_[at] : 0;
    if (size == 2) return U16(at);
    return U32(at);
  }

  std::u16string Text(const Entry& e) const {
    if (e.value_at >= b_.size()) return {};
    const uint64_t n = std::min<uint64_t>({e.length, kMaxText, b_.size() - e.value_at});
    std::string_view bytes(reinterpret_cast<const char*>(b_.data() + e.value_at), n);
    bytes = bytes.substr(0, bytes.find('\0'));
    return platform::DecodeCodePage(FatCodePage(), bytes);
  }

  // Walks the chain of IFDs from `offset`; sub-IFDs one level deeper.
  void WalkChain(uint64_t offset, int depth) {
    while (offset != 0) {
      const uint64_t next = WalkOne(offset, depth);
      if (next <= offset) break;
      offset = next;
    }
  }

  // Reads the IFD at `offset`; answers the next IFD's offset, 0 for none.
  uint64_t WalkOne(uint64_t offset, int depth) {
    if (depth > kMaxDepth || seen_.size() >= kMaxIfds || !seen_.insert(offset).second) return 0;
    const uint32_t count = U16(offset);
    if (offset + 2 > b_.size() || count == 0 || count > kMaxEntries) return 0;
    const uint64_t ifd_end = offset + 2 + 12ull * count;
    // The IFD ends after the offset of the next one.
    if (tiff_file_) max_end_ = std::max(max_end_, ifd_end + 4);
    Entry offsets, counts, tile_offsets, tile_counts, jpeg_offset, jpeg_length;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = offset + 2 + 12ull * i;
      if (at + 12 > b_.size()) break;
      Entry e;
      e.tag = static_cast<uint16_t>(U16(at));
      e.type = static_cast<uint16_t>(U16(at + 2));
      e.count = U32(at + 4);
      const uint32_t size = TypeSize(e.type);
      if (size == 0) break;
      e.length = uint64_t{size} * e.count;
      e.value_at = e.length <= 4 ? at + 8 : U32(at + 8);
      if (e.length > 4) {
        if (e.value_at > b_.size() || e.length > b_.size() - e.value_at) {
          if (tiff_file_) break;
          continue;  // a value outside the EXIF block cannot be read
        }
        if (tiff_file_) max_end_ = std::max(max_end_, e.value_at + e.length);
      }
      switch (e.tag) {
        case kTagMake:
          if (IsText(e)) texts_.make = Text(e);
          break;
        case kTagModel:
          if (IsText(e)) texts_.model = Text(e);
          break;
        case kTagSoftware:
          if (!tiff_file_ && IsText(e)) texts_.model = Text(e);
          break;
        case kTagDateTime:
        case kTagDateOriginal:
          if (IsText(e)) texts_.date = Text(e);
          break;
        case kTagDateDigitized:
          if (!tiff_file_ && IsText(e) && texts_.date.empty()) texts_.date = Text(e);
          break;
        case kTagExifIfd:
          if (e.count >= 1) WalkChainOrOne(Element(e, 0), depth + 1);
          break;
        case kTagSubIfds:
          if (tiff_file_) {
            const uint32_t listed = std::min(e.count, kMaxListedIfds);
            for (uint32_t k = 0; k < listed; ++k) WalkChain(Element(e, k), depth + 1);
          }
          break;
        case kTagStripOffsets:
          offsets = e;
          break;
        case kTagStripByteCounts:
          counts = e;
          break;
        case kTagTileOffsets:
          tile_offsets = e;
          break;
        case kTagTileByteCounts:
          tile_counts = e;
          break;
        case kTagJpegOffset:
          jpeg_offset = e;
          break;
        case kTagJpegLength:
          jpeg_length = e;
          break;
        default:
          break;
      }
    }
    if (tiff_file_) {
      RaiseByPairs(offsets, counts);
      RaiseByPairs(tile_offsets, tile_counts);
      RaiseByPairs(jpeg_offset, jpeg_length);
    }
    return U32(ifd_end);
  }

  uint64_t maxEnd() const { return max_end_; }

 private:
  // The EXIF IFD of a JPEG is read alone; in a TIFF file it is walked like any other.
  void WalkChainOrOne(uint64_t offset, int depth) {
    if (tiff_file_) {
      WalkChain(offset, depth);
    } else {
      WalkOne(offset, depth);
    }
  }

  // Image data named by offsets and byte counts: the end of the last piece, or of any
  // earlier piece lying further out.
  void RaiseByPairs(const Entry& offsets, const Entry& counts) {
    const auto numeric = [](const Entry& e) {
      return TypeSize(e.type) == 2 || TypeSize(e.type) == 4;
    };
    if (offsets.count == 0 || counts.count == 0 || !numeric(offsets) || !numeric(counts)) {
      return;
    }
    const uint64_t n = std::min<uint64_t>(offsets.count, counts.count);
    const auto raise = [&](uint64_t i) {
      max_end_ = std::max(max_end_, Element(offsets, i) + Element(counts, i));
    };
    raise(n - 1);
    const uint64_t compared = std::min(n - 1, pairs_left_);
    pairs_left_ -= compared;
    for (uint64_t i = 0; i < compared; ++i) raise(i);
  }

  std::span<const uint8_t> b_;
  bool big_;
  bool tiff_file_;
  PhotoTexts& texts_;
  uint64_t max_end_ = 0;
  uint64_t pairs_left_ = kMaxPairs;
  std::unordered_set<uint64_t> seen_;
};

}  // namespace

void ReadExifTexts(std::span<const uint8_t> tiff, PhotoTexts& texts) {
  IfdReader reader(tiff, false, texts);
  reader.WalkOne(reader.U32(4), 0);
}

uint64_t WalkTiffIfds(std::span<const uint8_t> file, PhotoTexts& texts) {
  IfdReader reader(file, true, texts);
  reader.WalkChain(reader.U32(4), 0);
  return reader.maxEnd();
}

}  // namespace salvor::size_rules
