/*
 * Builds the file-type catalogue from the fixed row table: categories with looked-up names, one
 * entry per type code, the photo and video code sets, and a name for each code that also covers
 * disk structures. Each entry holds a description, an extension and an extension list.
 * BuildCatalogue creates at most one instance, publishes it through an atomic pointer and never
 * frees it. The free functions read that pointer and answer empty, false, kTypeNone or nothing
 * until it is set. Texts are looked up only while building and stored as copies, so later text
 * changes do not reach the catalogue.
 */
#include "carving/catalogue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "base/texts.h"

namespace salvor {
namespace {

// Short names for the category ids, used only in the row table.
constexpr std::uint32_t kDoc = kCategoryDocument;
constexpr std::uint32_t kPho = kCategoryPhoto;
constexpr std::uint32_t kImg = kCategoryImage;
constexpr std::uint32_t kAud = kCategoryAudio;
constexpr std::uint32_t kVid = kCategoryVideo;
constexpr std::uint32_t kZip = kCategoryZipFile;
constexpr std::uint32_t kOth = kCategoryOther;

// One catalogue row. The description of every row is the text "TypeDesc<code>".
struct Row {
  // category indexes categories_ and code indexes types_, so both must stay below those tables'
  // sizes.
  std::uint32_t category;
  std::uint32_t code;
  const char16_t* extension;           // nullptr: the display text under name_key
  const char16_t* list = nullptr;      // nullptr: the extension alone
  const char16_t* name_key = nullptr;  // the group folders show a text instead of an extension
};

// The rows in the order they are added; category lists and the photo and video sets keep
// this order. Code 79 appears twice: the Other row replaces the Document one, and the code
// stays listed under both categories.
constexpr Row kRows[] = {
    {kDoc, 37, u"docx"},
    {kDoc, 38, u"xlsx"},
    {kDoc, 36, u"doc", u"doc;wps"},
    {kDoc, 42, u"pub"},
    {kDoc, 40, u"pdf", u"pdf;ai"},
    {kDoc, 87, u"xls", u"xls;et"},
    {kDoc, 164, u"rtf"},
    {kDoc, 39, u"chm"},
    {kDoc, 43, u"mht"},
    {kDoc, 41, u"hlp"},
    {kDoc, 161, u"txt"},
    {kDoc, 165, u"h"},
    {kDoc, 166, u"c"},
    {kDoc, 167, u"cpp"},
    {kDoc, 172, nullptr, u"doc;wps", u"WordDoc"},
    {kDoc, 173, nullptr, u"xls;et", u"ExcelDoc"},
    {kDoc, 174, nullptr, u"ppt;pps;dps", u"PptDoc"},
    {kDoc, 168, u"java"},
    {kDoc, 169, u"php"},
    {kDoc, 79, u"html"},
    {kDoc, 89, u"pptx"},
    {kDoc, 90, u"ppt", u"ppt;pps;dps"},
    {kDoc, 97, u"one"},
    {kDoc, 96, u"vsd"},
    {kDoc, 91, u"mpp"},
    {kDoc, 93, u"p65"},
    {kDoc, 94, u"xps"},
    {kDoc, 95, u"rpt"},

    {kPho, 46, u"jpg"},
    {kPho, 51, u"tif"},
    {kPho, 49, u"cr2"},
    {kPho, 52, u"dng"},
    {kPho, 50, u"raw"},
    {kPho, 144, u"raf"},
    {kPho, 103, u"arw"},
    {kPho, 104, u"orf"},
    {kPho, 101, u"sr2"},
    {kPho, 92, u"nef"},
    {kPho, 98, u"pef"},
    {kPho, 102, u"mef"},
    {kPho, 99, u"crw"},
    {kPho, 100, u"x3f"},
    {kPho, 175, u"相机照片"},

    {kImg, 48, u"bmp"},
    {kImg, 45, u"gif"},
    {kImg, 44, u"png"},
    {kImg, 162, u"ico"},
    {kImg, 149, u"webp"},
    {kImg, 47, u"psd"},
    {kImg, 75, u"dwg"},
    {kImg, 85, u"ani"},
    {kImg, 76, u"wmf"},
    {kImg, 83, u"ai"},
    {kImg, 116, u"abr"},
    {kImg, 117, u"max"},
    {kImg, 118, u"cdr"},
    {kImg, 146, u"eps"},
    {kImg, 119, u"dxf"},
    {kImg, 120, u"mb"},
    {kImg, 121, u"psp"},
    {kImg, 122, u"dgn"},
    {kImg, 123, u"exb"},
    {kImg, 124, u"jnb"},
    {kImg, 125, u"dcd"},
    {kImg, 126, u"qcd"},
    {kImg, 127, u"tcw"},
    {kImg, 128, u"qxp"},
    {kImg, 129, u"qpt"},
    {kImg, 130, u"sdr", u"sdr;sdt"},
    {kImg, 131, u"pzf"},
    {kImg, 132, u"emf"},
    {kImg, 133, u"oci"},
    {kImg, 134, u"icc"},
    {kImg, 135, u"pcb"},
    {kImg, 136, u"tpf"},
    {kImg, 137, u"gjd"},
    {kImg, 138, u"vfb"},
    {kImg, 139, u"sldprt"},

    {kAud, 54, u"mp3"},
    {kAud, 53, u"wav"},
    {kAud, 56, u"ape"},
    {kAud, 59, u"wma"},
    {kAud, 57, u"mid"},
    {kAud, 55, u"ogg"},
    {kAud, 58, u"ra"},
    {kAud, 69, u"m4a", u"m4a;m4r"},
    {kAud, 65, u"ram"},
    {kAud, 70, u"amr"},
    {kAud, 105, u"au"},
    {kAud, 106, u"aif", u"aif;afc;aiff"},
    {kAud, 107, u"mmf"},

    {kVid, 73, u"avi"},
    {kVid, 82, u"mpg", u"mpg;mpeg;vob;m2v;h264"},
    {kVid, 72, u"mp4"},
    {kVid, 71, u"m4v"},
    {kVid, 67, u"mov"},
    {kVid, 66, u"rmvb", u"rmvb;rm"},
    {kVid, 68, u"3gp"},
    {kVid, 86, u"mkv", u"mkv;webm;mka"},
    {kVid, 64, u"flv", u"flv;f4v"},
    {kVid, 88, u"mts", u"mts;m2ts;m2t;ts;tp;mt2s"},
    {kVid, 143, u"m2t", u"m2t;m2ts;m2t;ts;tp;mt2s"},
    {kVid, 109, u"3g2"},
    {kVid, 108, u"wmv", u"wmv;asf"},
    {kVid, 114, u"mxf"},
    {kVid, 113, u"wtv"},
    {kVid, 112, u"fla"},
    {kVid, 111, u"swi"},
    {kVid, 110, u"wrf"},

    {kZip, 61, u"zip"},
    {kZip, 62, u"rar"},
    {kZip, 60, u"7z"},
    {kZip, 84, u"cab"},
    {kZip, 140, u"tar"},
    {kZip, 141, u"iso"},
    {kZip, 142, u"gho"},
    {kZip, 153, u"xz"},

    {kOth, 77, u"mdb"},
    {kOth, 63, u"jar"},
    {kOth, 148, u"class"},
    {kOth, 78, u"accdb"},
    {kOth, 74, u"exe"},
    {kOth, 79, u"html"},
    {kOth, 163, u"xml"},
    {kOth, 80, u"dsw"},
    {kOth, 81, u"sln"},
    {kOth, 145, u"mcb"},
    {kOth, 170, u"js"},
    {kOth, 171, u"css"},
    {kOth, 151, u"sqlite", u"sqlite;db"},
    {kOth, 152, u"pst", u"pst;ost"},
};

// Text keys of the real categories 6..12.
constexpr std::array<const char16_t*, 7> kCategoryKeys = {
    u"Document", u"Photo", u"Image", u"Audio", u"Video", u"ZipFile", u"Other",
};

struct StructureName {
  std::uint32_t code;
  const char16_t* name;
};
// Names for disk-structure codes; they are written into type_names_ after the file-type names, so
// TypeName answers them.
constexpr StructureName kStructureNames[] = {
    {kStructMbr, u"MBR"},
    {kStructEbr, u"EBR"},
    {kStructNtfsBoot, u"NTFS DBR"},
    {kStructFileRecord, u"FILE RECORD"},
    {kStructIndexRecord, u"DIR ENTRY"},
    {kStructFat16Boot, u"FAT16 DBR"},
    {kStructFat32Boot, u"FAT32 DBR"},
    {kStructFat32Table, u"FAT32 FAT Table"},
    {kStructExfatBoot, u"EXFAT DBR"},
    {kStructExfatDirEntry, u"Exfat dir entry"},
};

// The name of every code that neither a row nor a structure names; its asterisks make carved names
// fall back to bin.
constexpr char16_t kUnnamed[] = u"***";
// The name and extension of every category and type slot that no row fills.
constexpr char16_t kPlaceholderName[] = u"XXX";

// Example: code 46 gives the key TypeDesc46; the digits are ASCII, so widening each char keeps
// them exact.
std::u16string DescriptionKey(std::uint32_t code) {
  std::u16string key = u"TypeDesc";
  for (char c : std::to_string(code)) key.push_back(static_cast<char16_t>(c));
  return key;
}

// Only A to Z are folded; every other letter, CJK included, must match exactly.
char16_t FoldAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c;
}

bool EqualsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char16_t x, char16_t y) { return FoldAscii(x) == FoldAscii(y); });
}

// A linear search; the photo set has 15 codes and the video set 18.
bool Contains(const std::vector<std::uint32_t>& codes, std::uint32_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

Catalogue::Catalogue(const CatalogueTextLookup& text) {
  // Every slot starts as a placeholder with id 0 and name XXX. Only Document through Other get
  // their ids and looked-up names, with the key chosen by id - kCategoryDocument.
  categories_.assign(kCategoryCount, FileCategory{0, kPlaceholderName, 1, {}});
  for (std::uint32_t id = kCategoryDocument; id <= kCategoryOther; ++id) {
    categories_[id].id = id;
    categories_[id].name = text(kCategoryKeys[id - kCategoryDocument]);
  }

  // types_ is indexed by code, so every row code must be below kTypeEntryCount; a slot without a
  // row keeps the placeholder.
  types_.assign(kTypeEntryCount, FileTypeEntry{0, 0, {}, kPlaceholderName, {}, 0, 1});
  for (const Row& row : kRows) {
    FileTypeEntry& entry = types_[row.code];
    entry.category = row.category;
    entry.type_code = row.code;
    entry.description = text(DescriptionKey(row.code));
    // The rows with no extension, the Word, Excel and Ppt group folders, take the looked-up
    // name_key text instead. An entry without its own list uses its extension as the list.
    entry.extension = row.extension ? std::u16string(row.extension) : text(row.name_key);
    entry.extension_list = row.list ? std::u16string(row.list) : entry.extension;
    entry.word = 0;
    entry.flag = 1;
    categories_[row.category].type_codes.push_back(row.code);
    // The category lists and the photo and video sets keep row order.
    if (row.category == kCategoryPhoto) photo_types_.push_back(row.code);
    if (row.category == kCategoryVideo) video_types_.push_back(row.code);
  }

  // Codes from kFirstFileType to kLastFileType that have a row get their extension; the structure
  // names are written last.
  type_names_.assign(kTypeNameCount, kUnnamed);
  for (std::uint32_t code = kFirstFileType; code <= kLastFileType; ++code) {
    if (!types_[code].IsPlaceholder()) type_names_[code] = types_[code].extension;
  }
  for (const StructureName& s : kStructureNames) type_names_[s.code] = s.name;
}

std::vector<FileCategory> Catalogue::CategoryList(bool all) const {
  // With all set, the placeholder slots below kCategoryDocument are kept; otherwise the list
  // starts at Document.
  if (all) return categories_;
  return {categories_.begin() + kCategoryDocument, categories_.end()};
}

std::vector<FileTypeEntry> Catalogue::TypeList(bool all) const {
  if (all) return types_;
  // In the same way, all keeps the slots below kFirstFileType.
  return {types_.begin() + kFirstFileType, types_.end()};
}

std::uint32_t Catalogue::TypeCodeFromName(std::u16string_view fileName) const {
  // No dot, or a dot only at the start as in .jpg, means no type; for archive.tar.gz only gz is
  // compared.
  const std::size_t dot = fileName.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return kTypeNone;
  const std::u16string_view extension = fileName.substr(dot + 1);
  // A trailing dot has no extension: it must not match a row whose display text is
  // empty (an unloaded text table leaves the group folders without one).
  if (extension.empty()) return kTypeNone;
  // The first entry in code order whose extension matches, ignoring ASCII case, wins: Photo.JPG
  // gives 46. Only the main extension is compared, so clip.webm, which only the mkv entry's list
  // holds, gives kTypeNone.
  for (std::uint32_t code = kFirstFileType; code <= kLastFileType; ++code) {
    const FileTypeEntry& entry = types_[code];
    // Placeholders carry "XXX"; a file named *.xxx is of no known type, not of code 0.
    if (entry.IsPlaceholder()) continue;
    if (EqualsIgnoringAsciiCase(entry.extension, extension)) return entry.type_code;
  }
  return kTypeNone;
}

bool Catalogue::IsPhotoType(std::uint32_t code) const {
  return Contains(photo_types_, code);
}

bool Catalogue::IsVideoType(std::uint32_t code) const {
  return Contains(video_types_, code);
}

std::optional<std::u16string> Catalogue::TypeExtension(std::uint32_t code) const {
  // Codes past kLastFileType have no extension; a file-type code without a row answers the unnamed
  // ***.
  if (code > kLastFileType) return std::nullopt;
  return type_names_[code];
}

std::u16string Catalogue::TypeName(std::uint32_t code) const {
  // Any code below the table's size answers, structure codes included; all other codes answer
  // empty.
  if (code >= type_names_.size()) return {};
  return type_names_[code];
}

namespace {

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): built once at start-up
std::once_flag gBuildOnce;
// Published once, fully built; never freed, since any thread may read it until exit.
std::atomic<const Catalogue*> gCatalogue{nullptr};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

void BuildCatalogue() {
  // call_once builds only once even when threads race, and each caller returns only after the
  // build has finished.
  std::call_once(gBuildOnce, [] {
    const Catalogue* built = new Catalogue([](std::u16string_view key) { return GetText(key); });
    // The release store pairs with the acquire load in CurrentCatalogue, so a reader that sees the
    // pointer also sees the finished object.
    gCatalogue.store(built, std::memory_order_release);
  });
}

const Catalogue* CurrentCatalogue() {
  // Null until BuildCatalogue has finished.
  return gCatalogue.load(std::memory_order_acquire);
}

// Each free function reads the pointer once. Before the catalogue exists, FragmentFilterPasses
// lets nothing through in fragment mode, and carved names get an empty extension.
std::vector<FileCategory> CategoryList(bool all) {
  const Catalogue* c = CurrentCatalogue();
  return c ? c->CategoryList(all) : std::vector<FileCategory>{};
}

std::vector<FileTypeEntry> TypeList(bool all) {
  const Catalogue* c = CurrentCatalogue();
  return c ? c->TypeList(all) : std::vector<FileTypeEntry>{};
}

std::uint32_t TypeCodeFromName(std::u16string_view fileName) {
  const Catalogue* c = CurrentCatalogue();
  return c ? c->TypeCodeFromName(fileName) : kTypeNone;
}

bool IsPhotoType(std::uint32_t code) {
  const Catalogue* c = CurrentCatalogue();
  return c && c->IsPhotoType(code);
}

bool IsVideoType(std::uint32_t code) {
  const Catalogue* c = CurrentCatalogue();
  return c && c->IsVideoType(code);
}

std::vector<std::uint32_t> PhotoTypes() {
  const Catalogue* c = CurrentCatalogue();
  return c ? c->PhotoTypes() : std::vector<std::uint32_t>{};
}

std::vector<std::uint32_t> VideoTypes() {
  const Catalogue* c = CurrentCatalogue();
  return c ? c->VideoTypes() : std::vector<std::uint32_t>{};
}

std::optional<std::u16string> TypeExtension(std::uint32_t code) {
  const Catalogue* c = CurrentCatalogue();
  if (!c) return std::nullopt;
  return c->TypeExtension(code);
}

std::u16string TypeName(std::uint32_t code) {
  const Catalogue* c = CurrentCatalogue();
  return c ? c->TypeName(code) : std::u16string{};
}

// clang-format off
std::optional<std::uint32_t> IndexedFileMinimum(std::uint32_t code) {
  // doc, xls and ppt take kIndexedOfficeMinimum. docx, xlsx, chm, hlp, jpg, bmp, zip, rar, mkv and
  // the other listed codes take kIndexedFileMinimum, and every other code has none.
  switch (code) {
    case 36:  // doc
    case 87:  // xls
    case 90:  // ppt
      return kIndexedOfficeMinimum;
    case 37: case 38: case 39: case 41: case 46: case 48: case 49: case 50:
    case 52: case 61: case 62: case 64: case 66: case 86: case 89: case 92:
    case 98: case 101: case 102: case 104: case 108: case 118: case 146:
      return kIndexedFileMinimum;
    default:
      return std::nullopt;
  }
}

bool IsContentCheckedType(std::uint32_t code) {
  // True only for pdf, mht, png, gif, jpg, cr2, html and txt, and for the source types h, c, cpp,
  // java, php, js and css.
  switch (code) {
    case 40: case 43: case 44: case 45: case 46: case 49: case 79: case 161:
    case 165: case 166: case 167: case 168: case 169: case 170: case 171:
      return true;
    default:
      return false;
  }
}
// clang-format on

}  // namespace salvor
