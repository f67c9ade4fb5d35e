// The file-type catalogue: display categories, the known file types with their extensions
// and descriptions, and the one-byte type codes by which the rest of the engine names a file
// type or a disk structure.
//
// The process-wide catalogue is built once by BuildCatalogue() after the text table has been
// loaded and is read-only afterwards; the lookups below may then be called from any thread
// without locking. Lookups made before it is built answer as for an unknown type.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace salvor {

// Type-code space (one byte wherever a code is stored).
inline constexpr std::uint32_t kFirstFileType = 36;     // codes 0..35 are never filled
inline constexpr std::uint32_t kLastFileType = 176;     // last code with a type entry
inline constexpr std::uint32_t kTypeEntryCount = 177;   // type entries 0..176
inline constexpr std::uint32_t kTypeNameCount = 233;    // type-name table 0..232
inline constexpr std::uint32_t kTypeNone = 234;         // no type
inline constexpr std::uint32_t kUnknownRiffType = 147;  // RIFF with an unrecognised form

// Type codes other parts of the engine name directly.
inline constexpr std::uint32_t kTypeWordFolder = 172;   // carved doc and docx files
inline constexpr std::uint32_t kTypeExcelFolder = 173;  // carved xls and xlsx files
inline constexpr std::uint32_t kTypePptFolder = 174;    // carved ppt and pptx files
inline constexpr std::uint32_t kTypeCameraPhoto = 175;  // the camera-photo group

// Disk-structure codes shown in the type-name table.
inline constexpr std::uint32_t kStructMbr = 221;
inline constexpr std::uint32_t kStructEbr = 222;
inline constexpr std::uint32_t kStructNtfsBoot = 223;
inline constexpr std::uint32_t kStructFileRecord = 224;
inline constexpr std::uint32_t kStructIndexRecord = 225;
inline constexpr std::uint32_t kStructFat16Boot = 226;
inline constexpr std::uint32_t kStructFat32Boot = 227;
inline constexpr std::uint32_t kStructFat32Table = 228;
inline constexpr std::uint32_t kStructFatDirSector = 229;
inline constexpr std::uint32_t kStructExfatBoot = 230;
inline constexpr std::uint32_t kStructExfatDirEntry = 231;

// Category ids; 0..5 are unnamed placeholders.
inline constexpr std::uint32_t kCategoryCount = 13;
inline constexpr std::uint32_t kCategoryDocument = 6;
inline constexpr std::uint32_t kCategoryPhoto = 7;
inline constexpr std::uint32_t kCategoryImage = 8;
inline constexpr std::uint32_t kCategoryAudio = 9;
inline constexpr std::uint32_t kCategoryVideo = 10;
inline constexpr std::uint32_t kCategoryZipFile = 11;
inline constexpr std::uint32_t kCategoryOther = 12;

// Files listed by an NTFS index entry must exceed this size for doc, xls and ppt.
inline constexpr std::uint32_t kIndexedOfficeMinimum = 0x80000;
inline constexpr std::uint32_t kIndexedFileMinimum = 4096;

struct FileCategory {
  std::uint32_t id = 0;
  std::u16string name;
  std::uint32_t flag = 1;
  std::vector<std::uint32_t> type_codes;  // in the order the rows were added
};

struct FileTypeEntry {
  std::uint32_t category = 0;   // 6..12; 0 in a placeholder
  std::uint32_t type_code = 0;  // 0 in a placeholder
  std::u16string description;
  std::u16string extension;       // without the dot; "XXX" in a placeholder
  std::u16string extension_list;  // ';'-separated
  std::uint32_t word = 0;
  std::uint32_t flag = 1;

  bool IsPlaceholder() const { return type_code == 0; }
};

// Looks up a text key; the process-wide catalogue uses GetText.
using CatalogueTextLookup = std::function<std::u16string(std::u16string_view key)>;

// One complete catalogue. The process-wide one is an instance of this; tests build their
// own with a text lookup of their choosing.
class Catalogue {
 public:
  explicit Catalogue(const CatalogueTextLookup& text);

  const std::vector<FileCategory>& Categories() const { return categories_; }
  const std::vector<FileTypeEntry>& Types() const { return types_; }
  const std::vector<std::uint32_t>& PhotoTypes() const { return photo_types_; }
  const std::vector<std::uint32_t>& VideoTypes() const { return video_types_; }

  std::vector<FileCategory> CategoryList(bool all) const;
  std::vector<FileTypeEntry> TypeList(bool all) const;
  std::uint32_t TypeCodeFromName(std::u16string_view fileName) const;
  bool IsPhotoType(std::uint32_t code) const;
  bool IsVideoType(std::uint32_t code) const;
  std::optional<std::u16string> TypeExtension(std::uint32_t code) const;
  std::u16string TypeName(std::uint32_t code) const;

 private:
  std::vector<FileCategory> categories_;
  std::vector<FileTypeEntry> types_;
  std::vector<std::uint32_t> photo_types_;
  std::vector<std::uint32_t> video_types_;
  std::vector<std::u16string> type_names_;
};

// Builds the process-wide catalogue from the text table; later calls (from any thread)
// return at once.
void BuildCatalogue();
// The process-wide catalogue, or nullptr before BuildCatalogue.
const Catalogue* CurrentCatalogue();

// all = false: the seven real categories 6..12; true: all 13.
std::vector<FileCategory> CategoryList(bool all);
// all = false: entries 36..176; true: all 177.
std::vector<FileTypeEntry> TypeList(bool all);
// Type code from a file name's extension (ASCII case ignored); kTypeNone when nothing
// matches.
std::uint32_t TypeCodeFromName(std::u16string_view fileName);
bool IsPhotoType(std::uint32_t code);
bool IsVideoType(std::uint32_t code);
// Copies of the photo and video sets, in row order.
std::vector<std::uint32_t> PhotoTypes();
std::vector<std::uint32_t> VideoTypes();
// The primary extension ("***" for a code without a row) for codes up to 176; nothing for
// larger codes.
std::optional<std::u16string> TypeExtension(std::uint32_t code);
// The type-name table entry for 0..232; "" beyond it.
std::u16string TypeName(std::uint32_t code);

// The size a file listed by an NTFS index entry must exceed to be taken; nothing for types
// that are not taken. Fixed by type code, so it needs no built catalogue.
std::optional<std::uint32_t> IndexedFileMinimum(std::uint32_t code);
// Types whose end the FAT parser checks against the data found on the disk.
bool IsContentCheckedType(std::uint32_t code);

}  // namespace salvor
