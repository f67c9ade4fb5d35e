// Builders of boot sectors and partition tables for tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace salvor::test {

using Sector = std::array<uint8_t, 512>;

// Stores the value little-endian: 512 (0x0200) becomes 0x00 at `at` and 0x02 at `at + 1`.
inline void Put16(Sector& s, size_t at, uint16_t v) {
  s[at] = static_cast<uint8_t>(v);
  s[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Sector& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Takes a raw pointer rather than a Sector, so callers pass `s.data() + offset` for the 8-byte
// fields.
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutText(Sector& s, size_t at, const char* text) {
  // Copies no terminating NUL; the texts passed are space-padded to eight characters so they fill
  // their field.
  std::memcpy(s.data() + at, text, std::strlen(text));
}
inline void Sign(Sector& s) {
  // Every builder here, and TableSector, ends with this 0x55 0xAA signature at bytes 510 and 511.
  s[510] = 0x55;
  s[511] = 0xAA;
}

inline Sector NtfsBoot(uint32_t serial = 0x11223344) {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x52;
  s[2] = 0x90;
  PutText(s, 3, "NTFS    ");
  // Offset 11 holds bytes per sector in the layout that NTFS and FAT boot sectors share.
  Put16(s, 11, 512);
  s[13] = 8;
  s[21] = 0xF8;
  Put16(s, 24, 63);
  Put16(s, 26, 255);
  Put64(s.data() + 40, 204799);  // total sectors
  Put64(s.data() + 48, 4);       // $MFT cluster
  Put64(s.data() + 56, 2);       // $MFTMirr cluster
  s[64] = 0xF6;
  // The serial sits at offset 72 here, at 39 for FAT16, at 67 for FAT32 and at 100 for exFAT.
  Put32(s, 72, serial);
  Sign(s);
  return s;
}

inline Sector Fat16Boot(uint32_t serial = 0x16161616) {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x3C;
  s[2] = 0x90;
  Put16(s, 11, 512);
  s[13] = 4;
  s[16] = 2;
  s[21] = 0xF8;
  Put16(s, 24, 63);
  Put16(s, 26, 255);
  Put32(s, 39, serial);
  PutText(s, 54, "FAT16   ");
  Sign(s);
  return s;
}

inline Sector Fat32Boot(uint32_t serial = 0x32323232) {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  Put16(s, 11, 512);
  s[13] = 1;
  s[16] = 2;
  s[21] = 0xF8;
  Put32(s, 67, serial);
  PutText(s, 82, "FAT32   ");
  Sign(s);
  return s;
}

inline Sector ExfatBoot(uint32_t serial = 0xEFEFEFEF) {
  Sector s{};
  s[0] = 0xEB;
  s[1] = 0x76;
  s[2] = 0x90;
  PutText(s, 3, "EXFAT   ");
  Put32(s, 100, serial);
  // exFAT stores sizes as powers of two: 9 gives 512-byte sectors, and 3 gives 8 sectors per
  // cluster.
  s[108] = 9;
  s[109] = 3;
  Sign(s);
  return s;
}

// All fields default to zero, so a `{}` slot writes an all-zero entry.
struct MbrSlot {
  uint8_t flag = 0;
  uint8_t type = 0;
  uint32_t start = 0;
  uint32_t size = 0;
};

// A signed table sector with up to four entries.
inline Sector TableSector(std::initializer_list<MbrSlot> slots) {
  Sector s{};
  size_t i = 0;
  for (const auto& e : slots) {
    // Entry i starts at 446 + 16·i, so the fourth entry (i = 3) ends at byte 509, just before the
    // signature.
    const size_t at = 446 + 16 * i++;
    s[at] = e.flag;
    // Within an entry, the flag is at +0, the type at +4, the start at +8 and the size at +12.
    s[at + 4] = e.type;
    Put32(s, at + 8, e.start);
    Put32(s, at + 12, e.size);
  }
  Sign(s);
  return s;
}

}  // namespace salvor::test
