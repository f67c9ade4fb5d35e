/*
 * Adds the title and author of a carved office document or archive to a JSON object. It reads up
 * to kReadLimit bytes of the node through its runs on the device, then hands them to the document
 * text reader with the document code page. Any other file system, a directory, another type code,
 * an empty file, missing runs or a device that cannot be opened leaves the object unchanged.
 */
#include "cli/document_fields.h"

#include <vector>

#include "base/strings.h"
#include "carving/docs/document_text.h"
#include "device/sector_reader.h"
#include "fs/found_file.h"
#include "fs/parse_fs.h"
#include "recover/recovery_writer.h"

namespace salvor::cli {

namespace {
// As much as the carving rules read of a document when they named it.
constexpr uint64_t kReadLimit = 0x3000000;

bool NamedFromContent(uint32_t code) {
  switch (code) {
    case docs::kDocCode:
    case docs::kDocxCode:
    case docs::kXlsxCode:
    case docs::kXlsCode:
    case docs::kPptxCode:
    case docs::kPptCode:
    case docs::kZipCode:
    case docs::kRarCode:
      return true;
    default:
      return false;
  }
}
}  // namespace

void AddDocumentFields(nlohmann::ordered_json& object, const PartInfo& device, PartInfo& part,
                       const FileNode& node) {
  if (part.fs_type != FsType::Carved || !node.IsFile() || !NamedFromContent(node.type_code)) return;
  // Only the first kReadLimit bytes of a longer file are read; a file of size zero returns below
  // before anything is opened.
  const uint64_t length = std::min(node.size, kReadLimit);
  RunList runs;
  if (length == 0 || !GetNodeRuns(part, node.number, runs) || runs.empty()) return;
  DiskHandle handle;
  if (!OpenFromPartInfo(handle, device)) return;
  std::vector<uint8_t> bytes(length);
  // The buffer shrinks to the count ReadRange returns, so a short read hands the text reader only
  // the bytes actually read.
  bytes.resize(ReadRange(handle, runs, 0, bytes.data(), length));
  Close(handle);
  const docs::CarvedDocumentTexts texts =
      docs::ReadCarvedDocumentTexts(node.type_code, bytes, docs::DocumentCodePage());
  if (!texts.title.empty()) object["title"] = Utf16ToUtf8(texts.title);
  if (!texts.author.empty()) object["author"] = Utf16ToUtf8(texts.author);
}

}  // namespace salvor::cli
