// The text and core properties of Office Open XML documents (docx, xlsx, pptx): ZIP
// entries read through minizip, their XML through pugixml.
#include <pugixml.hpp>
#include <set>

#include "base/format.h"
#include "base/pack.h"
#include "base/strings.h"
#include "carving/docs/document_text.h"

namespace salvor::docs {

namespace {

// Only the start of a part is read for its text.
constexpr size_t kXmlBytes = 163840;
constexpr size_t kSlideBytes = 16384;
constexpr int kSlides = 128;

std::unique_ptr<MemoryZip> OpenZip(Bytes data) {
  if (data.empty()) return nullptr;
  return MemoryZip::Open(std::vector<uint8_t>(data.begin(), data.end()));
}

// Appends the character data of `xml` in document order, without separators. A part cut
// short still gives the text before the cut.
void AppendXmlText(const std::vector<uint8_t>& xml, std::string& out) {
  pugi::xml_document doc;
  doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                  pugi::encoding_utf8);
  struct Collect : pugi::xml_tree_walker {
    std::string* out;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) *out += node.value();
      return out->size() < kXmlBytes;
    }
  } collect;
  collect.out = &out;
  doc.traverse(collect);
}

std::string AsciiLowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<std::u16string> ReadOoxmlText(uint32_t code, Bytes data) {
  if (CheckZipStructure(data) != kZipComplete) return std::nullopt;
  const auto zip = OpenZip(data);
  if (!zip) return std::nullopt;
  std::string utf8;
  if (code == kDocxCode || code == kXlsxCode) {
    const auto part = zip->ReadEntryStart(
        code == kDocxCode ? "word/document.xml" : "xl/sharedStrings.xml", kXmlBytes);
    if (!part || part->empty()) return std::nullopt;
    AppendXmlText(*part, utf8);
  } else if (code == kPptxCode) {
    // Only slides the archive lists are looked up.
    std::set<std::string> names;
    for (const MemoryZip::EntryInfo& e : zip->Entries()) names.insert(AsciiLowered(e.name));
    size_t total = 0;
    for (int i = 0; i < kSlides; ++i) {
      const std::string name = "ppt/slides/slide" + std::to_string(i) + ".xml";
      if (!names.count(name)) continue;
      const auto slide = zip->ReadEntryStart(name, kSlideBytes);
      // A slide that would bring the slides to the limit is left out; later ones may fit.
      if (!slide || slide->empty() || total + slide->size() >= kSlideBytes) continue;
      total += slide->size();
      AppendXmlText(*slide, utf8);
    }
  } else {
    return std::nullopt;
  }
  std::u16string text = Utf8ToUtf16(utf8);
  const size_t first = text.find_first_not_of(u"\r\n");
  text.erase(0, first == std::u16string::npos ? text.size() : first);
  if (text.size() > kOoxmlTextUnits) {
    text.resize(kOoxmlTextUnits);
    if (text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

DocumentProperties ReadCoreProperties(Bytes data) {
  DocumentProperties props;
  const auto zip = OpenZip(data);
  if (!zip) return props;
  const auto part = zip->ReadEntryStart("docProps/core.xml", kXmlBytes);
  if (!part || part->empty()) return props;
  pugi::xml_document doc;
  doc.load_buffer(part->data(), part->size(), pugi::parse_default, pugi::encoding_utf8);
  const pugi::xml_node root = doc.document_element();
  const auto text_of = [&root](const char* name) {
    return Utf8ToUtf16(root.child(name).text().get());
  };
  props.author = text_of("dc:creator");
  props.last_author = text_of("cp:lastModifiedBy");
  props.created = FormatIsoUtc(text_of("dcterms:created"));
  props.modified = FormatIsoUtc(text_of("dcterms:modified"));
  return props;
}

}  // namespace salvor::docs
