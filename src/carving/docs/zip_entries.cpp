// The entry list of a ZIP archive, read through minizip from memory.
#include <memory>

#include "base/pack.h"
#include "base/strings.h"
#include "carving/docs/archive_listing.h"
#include "carving/docs/document_text.h"
#include "platform/platform.h"

namespace salvor::docs {

namespace {

constexpr size_t kNameBytes = 260;
constexpr size_t kLineBytes = 255;
constexpr uint16_t kUtf8Name = 0x0800;

bool Listed(const MemoryZip::EntryInfo& e) {
  return e.unpacked != 0 && static_cast<unsigned __int128>(e.packed) * 100 / e.unpacked != 0;
}

std::u16string NameText(std::string_view bytes, uint16_t flags, uint32_t code_page) {
  return (flags & kUtf8Name) ? Utf8ToUtf16(bytes) : platform::DecodeCodePage(code_page, bytes);
}

std::unique_ptr<MemoryZip> OpenZip(Bytes data) {
  if (data.empty()) return nullptr;
  return MemoryZip::Open(std::vector<uint8_t>(data.begin(), data.end()));
}

}  // namespace

std::optional<std::u16string> ListZipEntries(Bytes data, uint32_t code_page) {
  const auto zip = OpenZip(data);
  if (!zip) return std::nullopt;
  std::u16string text = ListingTitle();
  for (const MemoryZip::EntryInfo& e : zip->Entries()) {
    if (!Listed(e)) continue;
    std::string line =
        ListingLead(e.packed, e.unpacked, static_cast<uint16_t>(e.dos_date_time >> 16),
                    static_cast<uint16_t>(e.dos_date_time));
    // A very long name is cut so that the line keeps to 255 bytes.
    std::string_view name(e.name);
    name = name.substr(0, std::min(kNameBytes, kLineBytes - std::min(kLineBytes, line.size())));
    if (e.flags & kUtf8Name) {
      // Never cut a UTF-8 sequence in half.
      while (!name.empty() && name.size() < e.name.size() &&
             (static_cast<uint8_t>(e.name[name.size()]) & 0xC0) == 0x80)
        name.remove_suffix(1);
    }
    const std::u16string entry = Utf8ToUtf16(line) + NameText(name, e.flags, code_page) + u"\r\n";
    if (!AppendListingLine(text, entry)) break;
  }
  return text;
}

std::u16string FirstZipEntryName(Bytes data, uint32_t code_page) {
  const auto zip = OpenZip(data);
  if (!zip) return {};
  for (const MemoryZip::EntryInfo& e : zip->Entries()) {
    // OpenDocument and EPUB files lead with a "mimetype" entry that names the format,
    // not the file.
    if (!Listed(e) || e.name == "mimetype") continue;
    return NameText(std::string_view(e.name).substr(0, kNameBytes), e.flags, code_page);
  }
  return {};
}

}  // namespace salvor::docs
