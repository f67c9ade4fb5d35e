// The entry list of a RAR archive (block layout of versions 1.5 to 4.x).
#include "base/le_bytes.h"
#include "carving/docs/archive_listing.h"
#include "carving/docs/document_text.h"
#include "platform/platform.h"

namespace salvor::docs {

namespace {

constexpr uint8_t kFileBlock = 0x74;
constexpr uint8_t kEndBlock = 0x7B;
constexpr uint16_t kHasData = 0x8000;
constexpr uint16_t kLargeSizes = 0x0100;
constexpr uint64_t kMinHeader = 7;
constexpr uint64_t kFileHeader = 32;
constexpr uint64_t kNameBytes = 260;

struct RarEntry {
  uint64_t packed = 0;
  uint64_t unpacked = 0;
  uint16_t date = 0;
  uint16_t time = 0;
  std::string_view name;
};

// A name with a Unicode form stores it after a NUL; the 8-bit form before it is listed.
size_t NulAt(Bytes b, uint64_t pos, uint64_t name_size) {
  for (uint64_t k = 0; k < name_size; ++k)
    if (b[pos + kFileHeader + k] == 0) return k;
  return name_size;
}

// Calls `take` for each listable file entry until it answers false. The walk ends at a
// header too short to hold its own fields or one that runs past the data, so that it
// always moves forward and never reads outside the bytes.
template <typename Take>
void WalkRar(Bytes b, Take take) {
  uint64_t pos = 0;
  while (b.size() - pos >= kMinHeader) {
    const uint8_t type = b[pos + 2];
    const uint16_t flags = Le16(b, pos + 3);
    const uint64_t header = Le16(b, pos + 5);
    if (header < kMinHeader || header > b.size() - pos) return;
    uint64_t data_size = 0;
    if (flags & kHasData) {
      if (b.size() - pos < 11 || header < 11) return;
      data_size = Le32(b, pos + 7);
    }
    if (type == kFileBlock) {
      if (header < kFileHeader) return;
      const uint64_t name_size = Le16(b, pos + 26);
      if (kFileHeader + name_size > header) return;
      const uint64_t unpacked = Le32(b, pos + 11);
      if (!(flags & kLargeSizes) && unpacked != 0 && name_size <= kNameBytes) {
        const RarEntry entry{
            Le32(b, pos + 7), unpacked, Le16(b, pos + 22), Le16(b, pos + 20),
            std::string_view(reinterpret_cast<const char*>(b.data()) + pos + kFileHeader, name_size)
                .substr(0, NulAt(b, pos, name_size))};
        if (!take(entry)) return;
      }
    } else if (type == kEndBlock && header == kMinHeader) {
      return;
    } else if (type != 0x72 && type != 0x73 && type != 0x7A && type != kEndBlock) {
      return;
    }
    const uint64_t next = pos + header + data_size;
    if (next <= pos) return;
    if (next >= b.size()) return;
    pos = next;
  }
}

}  // namespace

std::u16string ListRarEntries(Bytes data, uint32_t code_page) {
  std::u16string text = ListingTitle();
  WalkRar(data, [&](const RarEntry& e) {
    const std::string lead = ListingLead(e.packed, e.unpacked, e.date, e.time);
    std::u16string line(lead.begin(), lead.end());
    line += platform::DecodeCodePage(code_page, e.name);
    line += u"\r\n";
    return AppendListingLine(text, line);
  });
  return text;
}

std::u16string FirstRarEntryName(Bytes data, uint32_t code_page) {
  std::u16string name;
  WalkRar(data, [&](const RarEntry& e) {
    name = platform::DecodeCodePage(code_page, e.name);
    return false;
  });
  return name;
}

}  // namespace salvor::docs
