/*
 * Sorts type codes into the picture, text, plain-text and document-thumbnail groups, recognises
 * text file names, and decides what a preview shows. BuildPreviewPacket picks a picture, extracted
 * or decoded text, or a hexadecimal dump, and PreviewPacket carries the result between worker and
 * window in a small little-endian byte layout that Serialize writes and Parse checks.
 */
#include "preview/preview_packet.h"

#include <algorithm>
#include <array>

#include "base/le_bytes.h"
#include "carving/catalogue.h"
#include "carving/docs/document_text.h"
#include "platform/platform.h"
#include "preview/text_decode.h"

namespace salvor::preview {

namespace {

// Both bounds are inclusive.
bool InRange(uint32_t code, uint32_t low, uint32_t high) {
  return code >= low && code <= high;
}

constexpr std::array<std::u16string_view, 16> kTextExtensions = {
    u"txt",  u"cpp", u"cc", u"cxx", u"php", u"xml", u"wxml", u"htm",
    u"html", u"lua", u"js", u"css", u"inf", u"ini", u"json", u"log"};

// Only ASCII letters are folded; any other unit must match exactly.
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Least significant byte first.
void PutLe32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool IsPictureType(uint32_t code) {
  return InRange(code, 44, 48) || code == 76 || code == 132 || code == 162 || IsPhotoType(code);
}

bool IsTextType(uint32_t code) {
  // This group takes in both the document-thumbnail codes and the plain-text codes, together with
  // a few codes of its own.
  return InRange(code, 36, 38) || code == 61 || code == 62 || InRange(code, 79, 81) || code == 87 ||
         code == 89 || code == 161 || code == 163 || InRange(code, 165, 171);
}

bool IsPlainTextType(uint32_t code) {
  return code == 79 || code == 161 || code == 163 || InRange(code, 165, 171);
}

bool IsDocumentThumbnailType(uint32_t code) {
  return InRange(code, 36, 38) || code == 87 || code == 89;
}

bool IsThumbnailType(uint32_t code) {
  return IsPictureType(code) || IsDocumentThumbnailType(code);
}

// True when the first four bytes equal any one of the four signatures; data shorter than four
// bytes never matches.
bool HasDocumentSignature(std::span<const uint8_t> data) {
  static constexpr uint8_t kSignatures[][4] = {{0xD0, 0xCF, 0x11, 0xE0},
                                               {0x50, 0x4B, 0x03, 0x04},
                                               {0x50, 0x4B, 0x30, 0x30},
                                               {0x50, 0x4B, 0x05, 0x06}};
  if (data.size() < 4) return false;
  for (const auto& signature : kSignatures)
    if (std::equal(signature, signature + 4, data.begin())) return true;
  return false;
}

bool HasTextExtension(std::u16string_view name) {
  // Only the part after the last dot counts: "notes.tar.TXT" gives "TXT", which matches; a name
  // without a dot or ending in a dot never matches.
  const size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return false;
  const std::u16string_view extension = name.substr(dot + 1);
  return std::any_of(
      kTextExtensions.begin(), kTextExtensions.end(),
      [&](std::u16string_view known) { return EqualsAsciiNoCase(known, extension); });
}

uint32_t JobTypeCode(uint32_t typeCode, std::u16string_view name) {
  // Only kTypeUnknown is changed; every known type is kept as it is.
  return typeCode == kTypeUnknown && HasTextExtension(name) ? kTypeText : typeCode;
}

bool PreviewPacket::IsText() const {
  return view_kind == kViewText || (IsTextType(view_kind) && !IsPicture());
}

std::vector<uint8_t> PreviewPacket::Serialize() const {
  // A fixed nine-byte header, then data, then two bytes per text unit: 3 data bytes and the text
  // "hi" give 9 + 3 + 4 = 16 bytes with lengths 3 and 4.
  std::vector<uint8_t> out(9 + data.size() + text.size() * 2);
  out[0] = view_kind;
  PutLe32(&out[1], static_cast<uint32_t>(data.size()));
  PutLe32(&out[5], static_cast<uint32_t>(text.size() * 2));
  std::copy(data.begin(), data.end(), out.begin() + 9);
  uint8_t* p = out.data() + 9 + data.size();
  for (char16_t unit : text) {
    *p++ = static_cast<uint8_t>(unit);
    *p++ = static_cast<uint8_t>(unit >> 8);
  }
  return out;
}

std::optional<PreviewPacket> PreviewPacket::Parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 9) return std::nullopt;
  const uint64_t data_length = Le32(bytes, 1);
  const uint64_t text_length = Le32(bytes, 5);
  // The lengths are held in 64 bits, so the sum cannot overflow; a packet is rejected when its
  // text length is odd or the header's lengths do not add up to exactly the bytes given.
  if (text_length % 2 != 0 || 9 + data_length + text_length != bytes.size()) return std::nullopt;
  PreviewPacket packet;
  packet.view_kind = bytes[0];
  packet.data.assign(bytes.begin() + 9, bytes.begin() + 9 + static_cast<ptrdiff_t>(data_length));
  const uint8_t* p = bytes.data() + 9 + data_length;
  packet.text.resize(static_cast<size_t>(text_length / 2));
  for (char16_t& unit : packet.text) {
    // Low byte first, matching Serialize.
    unit = static_cast<char16_t>(p[0] | p[1] << 8);
    p += 2;
  }
  return packet;
}

PreviewPacket TextPacket(std::u16string text) {
  PreviewPacket packet;
  packet.view_kind = kViewText;
  packet.text = std::move(text);
  return packet;
}

PreviewPacket BuildPreviewPacket(uint32_t typeCode, std::vector<uint8_t> data, bool whole,
                                 uint32_t code_page) {
  // With `whole`, the attempts run in this order: picture, extracted document text, plain text of
  // a plain-text type, small data passing the text test as code-page text, then short UTF-16 text;
  // the first that applies wins. Text packets also keep the raw data.
  PreviewPacket packet;
  if (whole) {
    if (IsPictureType(typeCode)) {
      packet.view_kind = static_cast<uint8_t>(typeCode);
      packet.data = std::move(data);
      return packet;
    }
    if (auto text = docs::ExtractDocumentText(typeCode, data, code_page)) {
      packet = TextPacket(std::move(*text));
      packet.data = std::move(data);
      return packet;
    }
    if (IsPlainTextType(typeCode)) {
      packet = TextPacket(DecodePlainText(data, code_page));
      packet.data = std::move(data);
      return packet;
    }
    if (data.size() <= kCodePageTextLimit && PassesTextTest(data)) {
      const std::string_view chars(reinterpret_cast<const char*>(data.data()), data.size());
      packet = TextPacket(platform::DecodeCodePage(code_page, chars));
      packet.data = std::move(data);
      return packet;
    }
    if (auto text = ShortUtf16Text(data)) {
      packet = TextPacket(std::move(*text));
      packet.data = std::move(data);
      return packet;
    }
  }
  // Data that is not whole, or that no attempt accepted, is shown as a dump.
  packet.view_kind = kViewHexDump;
  packet.data = std::move(data);
  return packet;
}

}  // namespace salvor::preview
