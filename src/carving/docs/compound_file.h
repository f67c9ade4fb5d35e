// A reader of compound files (the container of Word, Excel and PowerPoint 97-2003
// documents) over bytes in memory: 512-byte sectors, 64-byte mini sectors. Every table,
// chain and sector is checked against the data; a chain never visits a sector twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "carving/docs/document_text.h"

namespace salvor::docs {

struct CompoundFile {
  Bytes data;
  std::vector<uint32_t> fat;
  std::vector<uint32_t> mini_fat;
  std::vector<uint8_t> directory;    // entries of 128 bytes
  std::vector<uint8_t> mini_stream;  // the root entry's chain
};

// None when the signature, the tables or the directory fail their checks.
std::optional<CompoundFile> OpenCompoundFile(Bytes data);

// The stream of the first directory entry whose well-formed name contains `text`: its
// whole sectors in chain order (so possibly longer than the stream). None when that entry
// cannot be read.
std::optional<std::vector<uint8_t>> FindCompoundStream(const CompoundFile& file,
                                                       std::u16string_view text);

}  // namespace salvor::docs
