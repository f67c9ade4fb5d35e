// Texts read from office documents and archives already in memory: the words, authors and
// dates that name a carved document, and the text or entry list a preview shows. Every
// reader checks each position against its input and gives no text rather than failing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace salvor {
struct CarvedHit;
}

namespace salvor::docs {

using Bytes = std::span<const uint8_t>;

// Inputs shorter than this carry no document text.
inline constexpr size_t kMinTextInput = 1024;
// Limits of the texts the readers give, in UTF-16 units.
inline constexpr size_t kWordTextUnits = 16384;
inline constexpr size_t kOoxmlTextUnits = 16384;
inline constexpr size_t kListingUnits = 8192;
inline constexpr size_t kWorkbookNamingLimit = 48;
inline constexpr size_t kWorkbookPreviewLimit = 16384;

// Office type codes of the file-type catalogue.
inline constexpr uint32_t kDocCode = 36;
inline constexpr uint32_t kDocxCode = 37;
inline constexpr uint32_t kXlsxCode = 38;
inline constexpr uint32_t kZipCode = 61;
inline constexpr uint32_t kRarCode = 62;
inline constexpr uint32_t kXlsCode = 87;
inline constexpr uint32_t kPptxCode = 89;
inline constexpr uint32_t kPptCode = 90;

// The code page 8-bit document texts are read with: the configured one, else the
// language's default.
uint32_t DocumentCodePage();

struct DocumentProperties {
  std::u16string author;
  std::u16string last_author;
  std::u16string created;  // local time "2021-06-01 10:00:00"
  std::u16string modified;
};

// What names a carved document or archive: the last author (else the author), the day of
// its last change (else of its creation) and its first words (for an archive the name of
// its first entry). Empty texts were not found.
struct CarvedDocumentTexts {
  std::u16string author;
  std::u16string date;
  std::u16string title;
};

// ---- Naming and preview -------------------------------------------------------------------

CarvedDocumentTexts ReadCarvedDocumentTexts(uint32_t code, Bytes data, uint32_t code_page);
// Replaces the hit's annotation by the texts above (none when nothing was found). Codes
// other than the office and archive codes leave the hit alone.
void ExtractDocumentMetadata(CarvedHit& hit, Bytes data, uint32_t code_page);
// The text naming uses: the first words of a document (the workbook only up to 48
// characters); none for other codes.
std::optional<std::u16string> ExtractCarvingText(uint32_t code, Bytes data, uint32_t code_page);
// The text a preview shows: the document's text or the archive's entry list.
std::optional<std::u16string> ExtractDocumentText(uint32_t code, Bytes data, uint32_t code_page);
// The first 48 name-safe characters of the text's first 128; none when nothing is left.
std::optional<std::u16string> MakeTitleText(std::u16string_view text);

// ---- Readers ------------------------------------------------------------------------------

std::optional<std::u16string> ReadWordText(Bytes data);
// Sheet names and shared-string cells, " | " between them, until the text passes `limit`.
std::optional<std::u16string> ReadWorkbookText(Bytes data, size_t limit, uint32_t code_page);
std::optional<std::u16string> ReadOoxmlText(uint32_t code, Bytes data);
DocumentProperties ReadSummaryProperties(Bytes data, uint32_t code_page);
DocumentProperties ReadCoreProperties(Bytes data);

// ZIP records walked from the start: 5 complete, 3 cut off, 6 not a ZIP archive.
inline constexpr int kZipComplete = 5;
inline constexpr int kZipIncomplete = 3;
inline constexpr int kZipInvalid = 6;
int CheckZipStructure(Bytes data);

// A title line and one line per entry (packed percentage, date, name); none when the bytes
// are not a ZIP archive. The RAR listing always has its title line.
std::optional<std::u16string> ListZipEntries(Bytes data, uint32_t code_page);
std::u16string ListRarEntries(Bytes data, uint32_t code_page);
// The name of the first entry each listing would show; empty when none.
std::u16string FirstZipEntryName(Bytes data, uint32_t code_page);
std::u16string FirstRarEntryName(Bytes data, uint32_t code_page);

}  // namespace salvor::docs
