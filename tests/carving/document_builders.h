// Small compound files, RAR archives and workbook records built byte by byte for the
// document reader tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace salvor::test {

inline void PutLe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  PutLe16(b, at, static_cast<uint16_t>(v));
  PutLe16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void AddLe16(std::vector<uint8_t>& b, uint16_t v) {
  PutLe16(b, b.size(), v);
}
inline void AddLe32(std::vector<uint8_t>& b, uint32_t v) {
  PutLe32(b, b.size(), v);
}
inline void AddBytes(std::vector<uint8_t>& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}

// A compound file of 512-byte sectors: sector 0 the FAT, sector 1 the directory (root
// entry and up to three streams), then each stream in consecutive sectors. Streams are
// padded to 4,096 bytes so that they live in regular sectors.
struct CompoundStream {
  std::u16string name;
  std::vector<uint8_t> bytes;
};

inline std::vector<uint8_t> BuildCompoundFile(std::vector<CompoundStream> streams) {
  constexpr uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kFatSector = 0xFFFFFFFD;
  std::vector<uint8_t> file(512, 0);
  const uint8_t sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(sig), std::end(sig), file.begin());
  PutLe16(file, 24, 0x3E);
  PutLe16(file, 26, 3);
  PutLe16(file, 28, 0xFFFE);
  PutLe16(file, 30, 9);
  PutLe16(file, 32, 6);
  PutLe32(file, 44, 1);  // one FAT sector
  PutLe32(file, 48, 1);  // the directory
  PutLe32(file, 56, 4096);
  PutLe32(file, 60, kEnd);
  PutLe32(file, 64, 0);
  PutLe32(file, 68, kEnd);
  PutLe32(file, 72, 0);
  PutLe32(file, 76, 0);
  for (size_t i = 1; i < 109; ++i) PutLe32(file, 76 + 4 * i, kFree);

  std::vector<uint32_t> fat(128, kFree);
  fat[0] = kFatSector;
  fat[1] = kEnd;
  std::vector<uint8_t> dir(512, 0);
  const auto entry = [&dir](size_t index, std::u16string_view name, uint8_t type, uint32_t start,
                            uint32_t size) {
    const size_t at = index * 128;
    for (size_t i = 0; i < name.size(); ++i) PutLe16(dir, at + 2 * i, name[i]);
    PutLe16(dir, at + 64, static_cast<uint16_t>((name.size() + 1) * 2));
    dir[at + 66] = type;
    PutLe32(dir, at + 116, start);
    PutLe32(dir, at + 120, size);
  };
  entry(0, u"Root Entry", 5, kEnd, 0);
  uint32_t next = 2;
  std::vector<uint8_t> data;
  for (size_t s = 0; s < streams.size() && s < 3; ++s) {
    std::vector<uint8_t>& bytes = streams[s].bytes;
    const uint32_t size = static_cast<uint32_t>(std::max<size_t>(bytes.size(), 4096));
    bytes.resize((size + 511) / 512 * 512, 0);
    const uint32_t sectors = static_cast<uint32_t>(bytes.size() / 512);
    entry(s + 1, streams[s].name, 2, next, size);
    for (uint32_t k = 0; k < sectors; ++k) fat[next + k] = k + 1 < sectors ? next + k + 1 : kEnd;
    next += sectors;
    data.insert(data.end(), bytes.begin(), bytes.end());
  }
  std::vector<uint8_t> fat_bytes;
  for (uint32_t v : fat) AddLe32(fat_bytes, v);
  file.insert(file.end(), fat_bytes.begin(), fat_bytes.end());
  file.insert(file.end(), dir.begin(), dir.end());
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

// The byte offset of sector `n` of a built compound file.
inline size_t SectorAt(uint32_t n) {
  return (n + 1) * 512;
}

// One BIFF record.
inline void AddRecord(std::vector<uint8_t>& b, uint16_t type, const std::vector<uint8_t>& data) {
  AddLe16(b, type);
  AddLe16(b, static_cast<uint16_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
}

// A Word stream and its table stream holding `text` as one piece of 8-bit characters.
inline std::pair<std::vector<uint8_t>, std::vector<uint8_t>> WordStreams(std::string_view text) {
  std::vector<uint8_t> word(1024, 0);
  const size_t text_at = 1024;
  AddBytes(word, text);
  std::vector<uint8_t> table(16, 0);
  PutLe32(word, 418, static_cast<uint32_t>(table.size()));  // fcClx
  table.push_back(2);
  AddLe32(table, 4 + 12);  // one piece
  AddLe32(table, 0);
  AddLe32(table, static_cast<uint32_t>(text.size()));
  AddLe16(table, 0);
  AddLe32(table, static_cast<uint32_t>(text_at * 2) | 0x40000000u);
  AddLe16(table, 0);
  return {word, table};
}

}  // namespace salvor::test
