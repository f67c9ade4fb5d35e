// Builds small FILE records and run lists for the NTFS tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace salvor::test {

// Writes the low `width` bytes of v little-endian at off, growing b first when it is too short;
// PutLe(b, 0, 0x0102, 2) stores 0x02 then 0x01.
inline void PutLe(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t width) {
  if (b.size() < off + width) b.resize(off + width);
  for (size_t i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each attribute method appends a finished attribute to attrs_ in call order, and the record lists
// them in that order. Build does not change the builder, so it can be called more than once and
// lays the same attributes after a fresh header each time.
class RecordBuilder {
 public:
  // flags 1 marks the record in use (0 yields a DeletedFile in the tests), and a nonzero base
  // makes this record an extension of that one.
  explicit RecordBuilder(uint32_t number, uint16_t flags = 1, uint64_t base = 0)
      : number_(number), flags_(flags), base_(base) {}

  RecordBuilder& StdInfo(uint64_t created, uint64_t modified) {
    std::vector<uint8_t> v(48);
    PutLe(v, 0, created, 8);
    PutLe(v, 8, modified, 8);
    return Resident(0x10, v);
  }
  // The FILE_NAME value holds the parent reference at 0, the name length in characters at 0x40,
  // the namespace at 0x41 and the UTF-16 name from 0x42. The parent fills 8 bytes with a zero
  // sequence.
  RecordBuilder& FileName(const std::u16string& name, uint8_t ns, uint32_t parent) {
    std::vector<uint8_t> v(0x42 + 2 * name.size());
    PutLe(v, 0, parent, 8);
    v[0x40] = static_cast<uint8_t>(name.size());
    v[0x41] = ns;
    for (size_t i = 0; i < name.size(); ++i) PutLe(v, 0x42 + 2 * i, name[i], 2);
    return Resident(0x30, v);
  }
  RecordBuilder& ResidentData(const std::vector<uint8_t>& value, const std::u16string& name = {}) {
    return Resident(0x80, value, name);
  }
  RecordBuilder& ResidentList(const std::vector<uint8_t>& value) { return Resident(0x20, value); }
  // Byte 8 set to 1 marks the attribute non-resident. The pairs start at 0x40, right after the
  // header; the allocated size goes at 0x28 and the real size at both 0x30 and 0x38. The length at
  // offset 4 is written after padding to 8.
  RecordBuilder& NonResident(uint32_t type, const std::vector<uint8_t>& pairs, uint64_t real,
                             uint64_t allocated, uint16_t attrFlags = 0, uint64_t firstVcn = 0,
                             uint64_t lastVcn = 0) {
    std::vector<uint8_t> a(0x40);
    PutLe(a, 0, type, 4);
    a[8] = 1;
    PutLe(a, 0x0C, attrFlags, 2);
    PutLe(a, 0x10, firstVcn, 8);
    PutLe(a, 0x18, lastVcn, 8);
    PutLe(a, 0x20, 0x40, 2);
    PutLe(a, 0x28, allocated, 8);
    PutLe(a, 0x30, real, 8);
    PutLe(a, 0x38, real, 8);
    a.insert(a.end(), pairs.begin(), pairs.end());
    a.resize((a.size() + 7) & ~size_t{7});
    PutLe(a, 4, a.size(), 4);
    attrs_.insert(attrs_.end(), a.begin(), a.end());
    return *this;
  }
  // A named non-resident attribute from VCN 0; its name lies behind the header.
  RecordBuilder& NamedNonResident(uint32_t type, const std::u16string& name,
                                  const std::vector<uint8_t>& pairs, uint64_t real,
                                  uint64_t allocated) {
    // A 6-character name, for example, ends at 0x40 + 12 = 76, so the pairs start at 80.
    const size_t pairs_off = (0x40 + 2 * name.size() + 7) & ~size_t{7};
    std::vector<uint8_t> a(pairs_off);
    PutLe(a, 0, type, 4);
    a[8] = 1;
    a[9] = static_cast<uint8_t>(name.size());
    PutLe(a, 0x0A, 0x40, 2);
    PutLe(a, 0x20, pairs_off, 2);
    PutLe(a, 0x28, allocated, 8);
    PutLe(a, 0x30, real, 8);
    PutLe(a, 0x38, real, 8);
    for (size_t i = 0; i < name.size(); ++i) PutLe(a, 0x40 + 2 * i, name[i], 2);
    a.insert(a.end(), pairs.begin(), pairs.end());
    a.resize((a.size() + 7) & ~size_t{7});
    PutLe(a, 4, a.size(), 4);
    attrs_.insert(attrs_.end(), a.begin(), a.end());
    return *this;
  }
  // Attribute bytes appended as given (for malformed records).
  RecordBuilder& Raw(const std::vector<uint8_t>& bytes) {
    attrs_.insert(attrs_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // `onDisk`: sector ends replaced by the sequence number, originals in the array.
  std::vector<uint8_t> Build(bool onDisk = false, uint16_t usaOffset = 0x30) const {
    // The record is a fixed 1024 bytes with an update-array count of 3: the sequence number plus
    // one entry for each 512-byte sector.
    std::vector<uint8_t> r(1024);
    std::memcpy(r.data(), "FILE", 4);
    PutLe(r, 4, usaOffset, 2);
    PutLe(r, 6, 3, 2);
    PutLe(r, 0x14, 0x38, 2);
    PutLe(r, 0x16, flags_, 2);
    PutLe(r, 0x1C, 1024, 4);
    PutLe(r, 0x20, base_, 8);
    // An update array below 0x30 would share bytes with the number field at 0x2C, so an old-format
    // header gets no number.
    if (usaOffset >= 0x30) PutLe(r, 0x2C, number_, 4);
    // Clamping keeps the 0xFFFFFFFF end marker and the 8 bytes counted for it inside the record;
    // any attribute bytes past that point are cut off.
    size_t end = std::min<size_t>(0x38 + attrs_.size(), 1024 - 8);
    std::memcpy(r.data() + 0x38, attrs_.data(), end - 0x38);
    PutLe(r, end, 0xFFFFFFFF, 4);
    PutLe(r, 0x18, end + 8, 4);
    // Sector 0's bytes 510-511 go to usaOffset + 2 and sector 1's bytes 1022-1023 go to usaOffset
    // + 4, each replaced by sequence number 7.
    if (onDisk) {
      PutLe(r, usaOffset, 0x0007, 2);
      for (int s = 0; s < 2; ++s) {
        r[usaOffset + 2 + 2 * s] = r[510 + 512 * s];
        r[usaOffset + 3 + 2 * s] = r[511 + 512 * s];
        PutLe(r, 510 + 512 * s, 0x0007, 2);
      }
    }
    return r;
  }

 private:
  // Byte 8 stays 0, so the attribute is resident. The name sits at 0x18 and the value follows it,
  // padded to 8: with no name the value starts at 0x18, and with "ads" 0x18 + 6 = 30 rounds to 32.
  RecordBuilder& Resident(uint32_t type, const std::vector<uint8_t>& value,
                          const std::u16string& name = {}) {
    const size_t name_off = 0x18;
    const size_t value_off = (name_off + 2 * name.size() + 7) & ~size_t{7};
    std::vector<uint8_t> a(value_off);
    PutLe(a, 0, type, 4);
    a[9] = static_cast<uint8_t>(name.size());
    PutLe(a, 0x0A, name_off, 2);
    PutLe(a, 0x10, value.size(), 4);
    PutLe(a, 0x14, value_off, 2);
    for (size_t i = 0; i < name.size(); ++i) PutLe(a, name_off + 2 * i, name[i], 2);
    a.insert(a.end(), value.begin(), value.end());
    a.resize((a.size() + 7) & ~size_t{7});
    PutLe(a, 4, a.size(), 4);
    attrs_.insert(attrs_.end(), a.begin(), a.end());
    return *this;
  }

  uint32_t number_;
  uint16_t flags_;
  uint64_t base_;
  // Attribute bytes in the order they were added, each attribute already padded to a multiple of
  // 8.
  std::vector<uint8_t> attrs_;
};

// One $ATTRIBUTE_LIST entry of `type` in `record` from `vcn`, with an optional name.
inline std::vector<uint8_t> ListEntry(uint32_t type, uint64_t record, uint64_t vcn = 0,
                                      const std::u16string& name = {}) {
  // The 0x1A-byte fixed part holds the name length at 6, the name offset at 7, the start VCN at 8
  // and the record reference at 0x10 with sequence 1 in its top 16 bits; the name follows at 0x1A.
  // The entry is padded to 8 and its 2-byte length is written at 4.
  std::vector<uint8_t> e(0x1A + 2 * name.size());
  PutLe(e, 0, type, 4);
  e[6] = static_cast<uint8_t>(name.size());
  e[7] = 0x1A;
  PutLe(e, 8, vcn, 8);
  PutLe(e, 0x10, record | (uint64_t{1} << 48), 8);
  for (size_t i = 0; i < name.size(); ++i) PutLe(e, 0x1A + 2 * i, name[i], 2);
  e.resize((e.size() + 7) & ~size_t{7});
  PutLe(e, 4, e.size(), 2);
  return e;
}

}  // namespace salvor::test
