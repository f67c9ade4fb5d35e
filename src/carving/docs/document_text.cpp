// Which reader serves which type code, for naming carved files and for previews.
#include "carving/docs/document_text.h"

#include "carving/carved_hit.h"
#include "fs/fat/fat_dir_entry.h"

namespace salvor::docs {

// Document texts use the same code page as FAT directory names.
uint32_t DocumentCodePage() {
  return FatCodePage();
}

std::optional<std::u16string> ExtractCarvingText(uint32_t code, Bytes data, uint32_t code_page) {
  // Inputs shorter than 1024 bytes get no text before any reader is tried.
  if (data.size() < kMinTextInput) return std::nullopt;
  switch (code) {
    case kDocCode:
      return ReadWordText(data);
    case kXlsCode:
      // For naming, the workbook text stops at the 48-unit limit.
      return ReadWorkbookText(data, kWorkbookNamingLimit, code_page);
    case kDocxCode:
    case kXlsxCode:
    case kPptxCode:
      // The three OOXML codes share one reader, which is told the code.
      return ReadOoxmlText(code, data);
    default:
      // ppt has no case here, so naming text comes only from its properties.
      return std::nullopt;
  }
}

std::optional<std::u16string> ExtractDocumentText(uint32_t code, Bytes data, uint32_t code_page) {
  if (data.size() < kMinTextInput) return std::nullopt;
  switch (code) {
    case kXlsCode:
      return ReadWorkbookText(data, kWorkbookPreviewLimit, code_page);
    case kZipCode:
      return ListZipEntries(data, code_page);
    case kRarCode:
      return ListRarEntries(data, code_page);
    default:
      // The other codes read the same text that naming uses.
      return ExtractCarvingText(code, data, code_page);
  }
}

CarvedDocumentTexts ReadCarvedDocumentTexts(uint32_t code, Bytes data, uint32_t code_page) {
  CarvedDocumentTexts texts;
  DocumentProperties props;
  switch (code) {
    case kDocCode:
    case kXlsCode:
    case kPptCode:
      // The 97-2003 formats read summary properties from the compound file; their OOXML forms read
      // core properties.
      props = ReadSummaryProperties(data, code_page);
      break;
    case kDocxCode:
    case kXlsxCode:
    case kPptxCode:
      props = ReadCoreProperties(data);
      break;
    case kZipCode:
      texts.title = FirstZipEntryName(data, code_page);
      break;
    case kRarCode:
      texts.title = FirstRarEntryName(data, code_page);
      break;
    default:
      // Codes outside these eight return all three texts empty.
      return texts;
  }
  if (code != kZipCode && code != kRarCode) {
    if (auto text = ExtractCarvingText(code, data, code_page)) {
      // The paragraph mark that ends a document's only line would end its name in "__".
      const size_t last = text->find_last_not_of(u" \t\r\n");
      text->erase(last == std::u16string::npos ? 0 : last + 1);
      if (auto title = MakeTitleText(*text)) texts.title = std::move(*title);
    }
  } else if (!texts.title.empty()) {
    // An entry's folders say less than its own name.
    const size_t slash = texts.title.find_last_of(u"/\\", texts.title.size() - 2);
    if (slash != std::u16string::npos) texts.title.erase(0, slash + 1);
    texts.title = MakeTitleText(texts.title).value_or(u"");
  }
  // Archives leave the properties empty, so their author and date stay empty.
  texts.author = props.last_author.empty() ? props.author : props.last_author;
  texts.date = props.modified.empty() ? props.created : props.modified;
  return texts;
}

void ExtractDocumentMetadata(CarvedHit& hit, Bytes data, uint32_t code_page) {
  switch (hit.type_code) {
    case kDocCode:
    case kDocxCode:
    case kXlsxCode:
    case kXlsCode:
    case kPptxCode:
    case kPptCode:
    case kZipCode:
    case kRarCode:
      break;
    default:
      return;
  }
  const CarvedDocumentTexts texts = ReadCarvedDocumentTexts(hit.type_code, data, code_page);
  // The second annotation field is always passed empty.
  hit.annotation = BuildAnnotation(texts.author, u"", texts.title, texts.date);
}

}  // namespace salvor::docs
