// What the preview worker hands the preview window, and the decisions that lead to it: the
// type groups, the size limits, and the choice between picture, text and hexadecimal dump.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace salvor::preview {

// View kinds of a packet; a picture packet carries the picture's type code instead.
inline constexpr uint8_t kViewText = 161;
inline constexpr uint8_t kViewHexDump = 151;

inline constexpr uint32_t kTypeUnknown = 234;
inline constexpr uint32_t kTypeText = 165;

// Files above this are dumped (preview) or skipped (thumbnails).
inline constexpr uint64_t kPreviewSizeLimit = 0x1800000;
// What a dump of an oversized or unknown file reads.
inline constexpr uint64_t kDumpReadBytes = 0x100000;
// Unknown data no larger than this may be shown as code-page text.
inline constexpr size_t kCodePageTextLimit = 0x1FFFF;

bool IsPictureType(uint32_t code);
bool IsTextType(uint32_t code);
bool IsPlainTextType(uint32_t code);
bool IsThumbnailType(uint32_t code);
// Word, Excel and PowerPoint codes whose text a thumbnail can show.
bool IsDocumentThumbnailType(uint32_t code);
// Whether `data` starts with an OLE2 compound-file or ZIP signature.
bool HasDocumentSignature(std::span<const uint8_t> data);

// "txt", "log", "html", ... (ASCII case ignored).
bool HasTextExtension(std::u16string_view name);
// The type a job works with: an unknown type whose name has a text extension is text.
uint32_t JobTypeCode(uint32_t typeCode, std::u16string_view name);

struct PreviewPacket {
  uint8_t view_kind = kViewHexDump;
  std::vector<uint8_t> data;
  std::u16string text;

  bool IsPicture() const { return view_kind != kViewText && view_kind != kViewHexDump; }
  bool IsText() const;  // the text group (the window adds its recover hint)

  // One byte view kind, u32 data length, u32 text length in bytes (little-endian), the
  // data, the text as UTF-16 little-endian.
  std::vector<uint8_t> Serialize() const;
  static std::optional<PreviewPacket> Parse(std::span<const uint8_t> bytes);
};

PreviewPacket TextPacket(std::u16string text);

// What a preview shows for a file of `typeCode` whose first bytes are `data`. `whole` is
// false for an oversized or unknown-type file that is only dumped; `code_page` is the
// active code page for 8-bit text.
PreviewPacket BuildPreviewPacket(uint32_t typeCode, std::vector<uint8_t> data, bool whole,
                                 uint32_t code_page);

}  // namespace salvor::preview
