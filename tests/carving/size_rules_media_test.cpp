// Size rules of the media containers (ISO media, ASF, Matroska, RIFF, FLV, RealMedia,
// MPEG program streams), DWG, EPS, found FAT32 tables and exFAT directory runs: real
// sample files give their exact size, hits that run past the data wait and complete from
// later data, and hostile structures are rejected or bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/le_bytes.h"
#include "carving/catalogue.h"
#include "carving/rules/exfat_dir_run.h"
#include "carving/size_rule_harness.h"
#include "carving/size_rules.h"
#include "fs/exfat_builder.h"
#include "support/test_support.h"

namespace salvor {
namespace {

using namespace rule_harness;

// Checks the media and disk-structure size rules through the shared harness. Each case lays a file
// or structure on an in-memory disk after some lead sectors of filler. Carve then runs RunSizeRule
// first on the buffer holding the hit, and again on the windows the deferred hit asks for. Real
// corpus samples, structures built by the small writers below, and random bytes behind known
// signatures are run with the normal scan buffer and with 16-sector buffers. The 16-sector buffers
// make the walking rules defer, so the tests also cover resuming from saved state. The
// expectations cover the status, the size, the final type code and, for exFAT, the annotation the
// rule attaches.
void PutBe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Least significant byte first, the order of the EPS header fields and the FAT entries written
// below.
void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Append(Bytes& b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
}

// ---------------------------------------------------------------------------------------
// Real files

struct SampleCase {
  const char* file;
  uint32_t code;      // what the signature matcher gives
  uint32_t sized_as;  // the code after the rule
  bool walks;         // the rule walks the file, so a small buffer makes it wait
};

// The matched code and the final code can differ: the 3gp and m4a samples come in as 68 and 69 and
// leave as 67, and the RIFF hit 147 becomes 73 for AVI or 53 for WAV. Only rows with walks set are
// checked for a deferred first run.
const SampleCase kSamples[] = {
    {"fixture-imovie.mp4", 67, 67, true}, {"fixture.3gp", 68, 67, true},
    {"fixture.m4a", 69, 67, true},        {"fixture-mjpeg.mov", 67, 67, true},
    {"fixture.wmv.asf", 108, 108, true},  {"fixture.mkv", 86, 86, false},
    {"fixture.avi", 147, 73, false},      {"fixture.wav", 147, 53, false},
};

// Three fillers after the file show that the size comes from the file's own structure, not from
// where the data after it stops.
TEST(MediaSizeRules, SampleFilesGiveTheirExactSize) {
  SALVOR_REQUIRE_CORPUS();
  for (const SampleCase& c : kSamples) {
    const auto file = Sample(c.file);
    ASSERT_TRUE(file) << c.file;
    for (Filler filler : {Filler::kZeros, Filler::kOnes, Filler::kNoise}) {
      // In one scan buffer, and spread over buffers of 16 sectors so that the rule has
      // to wait and continue from what it kept.
      for (uint64_t block : {kScanBlock, uint64_t{16}}) {
        // Five lead sectors put the hit at LBA 5, with 256 KiB of filler after the file so that a
        // walk can look past its end.
        const Bytes disk = DiskWith(*file, 5, filler, 256 * 1024);
        const Outcome out = Carve(disk, 5, c.code, block);
        SCOPED_TRACE(std::string(c.file) + " filler " + std::to_string(int(filler)) + " block " +
                     std::to_string(block));
        EXPECT_EQ(out.status, kHitSized);
        EXPECT_EQ(out.hit.status, kHitSized);
        EXPECT_EQ(out.hit.size, file->size());
        EXPECT_EQ(out.hit.type_code, c.sized_as);
        // A 16-sector buffer holds 8192 bytes, so a walking rule must ask for more at least once
        // and finish in a later run.
        if (block == 16 && c.walks) {
          EXPECT_EQ(out.first_status, kHitDeferred);
          EXPECT_GT(out.runs, 1);
        }
      }
    }
  }
}

// Truncated samples on a disk with no lead and no tail: Carve stops as soon as the requested range
// reaches past the last sector, so the hit must still be deferred and unsized.
TEST(MediaSizeRules, CutFilesWaitForDataTheDiskDoesNotHave) {
  SALVOR_REQUIRE_CORPUS();
  for (const SampleCase& c : kSamples) {
    if (!c.walks) continue;
    auto file = Sample(c.file);
    ASSERT_TRUE(file) << c.file;
    // Integer arithmetic keeps three quarters, for example 10000 bytes become 7500.
    file->resize(file->size() * 3 / 4);
    const Bytes disk = DiskWith(*file, 0, Filler::kZeros, 0);
    const Outcome out = Carve(disk, 0, c.code, 16);
    EXPECT_EQ(out.status, kHitDeferred) << c.file;
    EXPECT_GE(out.hit.need_last_lba, disk.size() / kSector) << c.file;
    EXPECT_EQ(out.hit.size, 0u) << c.file;
  }
}

// ---------------------------------------------------------------------------------------
// Built structures

Bytes Atom(std::string_view type, uint32_t size) {
  // A box with a 32-bit big-endian size and a four-byte type. The buffer is never shorter than 8
  // bytes, so sizes 0 and 4 still carry a whole header while declaring less.
  Bytes b(size < 8 ? 8 : size, 0);
  PutBe32(b, 0, size);
  std::memcpy(b.data() + 4, type.data(), 4);
  return b;
}
// Size field 1 moves the real size into bytes 8 to 15. `stored` sets how many bytes are actually
// present, so the declared size can disagree with them.
Bytes LargeAtom(std::string_view type, uint64_t size, size_t stored) {
  Bytes b(stored, 0);
  PutBe32(b, 0, 1);
  std::memcpy(b.data() + 4, type.data(), 4);
  PutBe32(b, 8, static_cast<uint32_t>(size >> 32));
  PutBe32(b, 12, static_cast<uint32_t>(size));
  return b;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) Append(b, p);
  return b;
}

// Writes a 13-byte header: signature, version 1, byte 5, a 32-bit header length of 9 and a zero
// back pointer. Each tag then gets an 11-byte header with a 24-bit big-endian data size n = 100 +
// 37*i (100, 137, 174 and so on), n zero bytes and a 4-byte back pointer holding 11 + n.
Bytes FlvFile(int tags, uint8_t lastType = 9) {
  Bytes b = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
  for (int i = 0; i < tags; ++i) {
    const uint32_t n = 100 + 37 * i;
    Bytes tag(11 + n, 0);
    // Every tag is of type 8 except the last, which takes lastType; 0x77 is used for a one-tag
    // file.
    tag[0] = i + 1 == tags ? lastType : 8;
    tag[1] = static_cast<uint8_t>(n >> 16);
    tag[2] = static_cast<uint8_t>(n >> 8);
    tag[3] = static_cast<uint8_t>(n);
    Append(b, tag);
    Bytes prev(4);
    PutBe32(prev, 0, 11 + n);
    Append(b, prev);
  }
  return b;
}

// Same eight bytes as Atom but with the id first and the size second, and the same minimum of 8
// bytes when the size is smaller.
Bytes RmChunk(std::string_view id, uint32_t size) {
  Bytes b = Atom(id, size);  // the same {size, id} form, but id first
  std::memcpy(b.data(), id.data(), 4);
  PutBe32(b, 4, size);
  return b;
}

// A packet of 6 + payload bytes: start code 00 00 01 E0, then the payload length as 16 big-endian
// bits.
Bytes Pes(uint32_t payload) {
  Bytes b(6 + payload, 0x11);
  b[0] = 0;
  b[1] = 0;
  b[2] = 1;
  b[3] = 0xE0;
  b[4] = static_cast<uint8_t>(payload >> 8);
  b[5] = static_cast<uint8_t>(payload);
  return b;
}
// A pack header of 14 bytes (MPEG-2) or 12 bytes (MPEG-1), optionally followed by a 12-byte system
// header starting 00 00 01 BB.
Bytes Pack(bool mpeg2, bool systemHeader) {
  Bytes b = mpeg2 ? Bytes{0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8}
                  : Bytes{0, 0, 1, 0xBA, 0x21, 0, 1, 0, 1, 0x80, 0x1B, 0x91};
  if (systemHeader) Append(b, Bytes{0, 0, 1, 0xBB, 0, 6, 0x80, 0x1B, 0x91, 0x04, 0xE1, 0xFF});
  return b;
}
// Only the first pack carries a system header. A bare pack goes before packets 3, 7, 11 and so on,
// and packet i carries 200 + 13*i payload bytes. With 14 packets that gives three extra packs, and
// the last packet holds 369 bytes.
Bytes ProgramStream(bool mpeg2, int packets, bool endCode) {
  Bytes b = Pack(mpeg2, true);
  for (int i = 0; i < packets; ++i) {
    if (i % 4 == 3) Append(b, Pack(mpeg2, false));
    Append(b, Pes(200 + 13 * i));
  }
  if (endCode) Append(b, Bytes{0, 0, 1, 0xB9});
  return b;
}

// The file is as long as the further-ending of the PostScript and TIFF sections and is filled with
// spaces. Offsets and lengths sit at 4/8 and 20/24, the fields at 12 and 16 are zero, and the
// PostScript starts with "%!". Both section orders therefore give 1530 = max(30+1000, 1030+500).
Bytes EpsFile(uint32_t psOff, uint32_t psLen, uint32_t tiffOff, uint32_t tiffLen) {
  Bytes b(std::max(psOff + psLen, tiffOff + tiffLen), 0x20);
  const uint8_t magic[] = {0xC5, 0xD0, 0xD3, 0xC6};
  std::copy(std::begin(magic), std::end(magic), b.begin());
  PutLe32(b, 4, psOff);
  PutLe32(b, 8, psLen);
  PutLe32(b, 12, 0);
  PutLe32(b, 16, 0);
  PutLe32(b, 20, tiffOff);
  PutLe32(b, 24, tiffLen);
  b[28] = 0xFF;
  b[29] = 0xFF;
  b[psOff] = '%';
  b[psOff + 1] = '!';
  return b;
}

// 0x6000 zero bytes with the version at 0, the seeker at 13, the locator count at 21 and three
// 9-byte locators from 25, each a number byte, a 32-bit offset and a 32-bit size. The furthest
// section ends at 0x5000 + 0x300 = 0x5300, the size the AC1015 case expects.
Bytes DwgFile(std::string_view version, uint32_t seeker, uint32_t count, bool sentinel) {
  Bytes b(0x6000, 0);
  std::memcpy(b.data(), version.data(), 6);
  PutLe32(b, 13, seeker);
  PutLe32(b, 21, count);
  const uint32_t sections[][2] = {{0x200, 0x100}, {0x5000, 0x300}, {0x1000, 0x100}};
  for (uint32_t i = 0; i < 3; ++i) {
    b[25 + 9 * i] = static_cast<uint8_t>(i);
    PutLe32(b, 25 + 9 * i + 1, sections[i][0]);
    PutLe32(b, 25 + 9 * i + 5, sections[i][1]);
  }
  const uint8_t mark[] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                          0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
  // The mark is written only where all 16 bytes fit, so the seeker 0xFFF8 case gets none.
  if (sentinel && seeker + 16 <= b.size())
    std::copy(std::begin(mark), std::end(mark), b.begin() + seeker);
  return b;
}

// At least 16 bytes, so that an eight-character form such as "WAVEfmt " fits even when the content
// size is 0.
Bytes Riff(std::string_view form, uint32_t content) {
  Bytes b(std::max<uint32_t>(content + 8, 16), 0);
  std::memcpy(b.data(), "RIFF", 4);
  PutLe32(b, 4, content);
  std::memcpy(b.data() + 8, form.data(), form.size());
  return b;
}

// size and sized_as are checked only when status is kHitSized.
struct RuleCase {
  const char* what;
  uint32_t code;
  Bytes file;
  uint32_t status;
  uint64_t size;
  uint32_t sized_as;  // 0: the code stays
};

std::vector<RuleCase> BuiltCases() {
  // mp4 is 24 + 300 + 4000 = 4324 bytes.
  const Bytes ftyp = Atom("ftyp", 24);
  const Bytes moov = Atom("moov", 300);
  const Bytes mdat = Atom("mdat", 4000);
  const Bytes mp4 = Concat({ftyp, moov, mdat});
  const uint64_t mp4Size = mp4.size();
  Bytes mkvUnknown = {0x1A, 0x45, 0xDF, 0xA3, 0x84, 0x42, 0x86, 0x81, 0x01, 0x18, 0x53,
                      0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes mkvThreeByte = {0x1A, 0x45, 0xDF, 0xA3, 0x84, 0x42, 0x86, 0x81,
                        0x01, 0x18, 0x53, 0x80, 0x67, 0x20, 0x01, 0x00};
  // The 0x100 bytes of 0xEC give the three-byte-size case a body; the two copies below change a
  // single byte each (byte 9, then byte 4 set to 0).
  mkvThreeByte.resize(mkvThreeByte.size() + 0x100, 0xEC);
  Bytes mkvNoSegment = mkvThreeByte;
  mkvNoSegment[9] = 0x1F;
  Bytes mkvZeroSize = mkvThreeByte;
  mkvZeroSize[4] = 0;
  const Bytes ps2 = ProgramStream(true, 14, true);
  const Bytes ps1 = ProgramStream(false, 14, false);
  const Bytes psShort = ProgramStream(true, 6, true);
  Bytes psBadLength = ProgramStream(true, 14, true);
  // The stream ends with the 4-byte end code, preceded by the last packet of 6 + 369 = 375 bytes,
  // so lastPes is where that packet starts. Setting its high length byte to 0xFF turns the length
  // 0x0171 into 0xFF71 = 65393, which gives the expected size lastPes + 6 + 65393.
  const size_t lastPes = psBadLength.size() - 4 - (6 + 200 + 13 * 13);
  psBadLength[lastPes + 4] = 0xFF;  // the last packet claims 65 KiB
  const Bytes rm = Concat({RmChunk(".RMF", 18), RmChunk("PROP", 50), RmChunk("MDPR", 120),
                           RmChunk("DATA", 5000), RmChunk("INDX", 40)});
  const Bytes rmNoIndex = Concat({RmChunk(".RMF", 18), RmChunk("PROP", 50), RmChunk("DATA", 5000)});
  const Bytes rmTinyChunk = Concat({RmChunk(".RMF", 18), RmChunk("DATA", 4), RmChunk("INDX", 40)});
  const Bytes flv = FlvFile(30);
  // Eight stray bytes after a complete 30-tag file; the expected size stays flv.size().
  const Bytes flvEndsInBadTag = Concat({FlvFile(30), Bytes{0, 0, 0, 0, 9, 0, 0, 50}});
  Bytes flvBadHeader = FlvFile(30);
  // Byte 8 is the low byte of the header length, changed from 9 to 0.
  flvBadHeader[8] = 0;
  // Sums behind the rows: mdat then moov gives 4000 + 300 = 4300, and a RIFF of content n gives n
  // + 8. A hit matched as 72 or 68 is expected to leave as 67, while 202 keeps its own code.
  return {
      // ISO media
      {"ftyp moov mdat", 72, mp4, kHitSized, mp4Size, 67},
      {"mdat first, then moov", 67, Concat({mdat, moov}), kHitSized, 4300, 67},
      {"no mdat", 67, Concat({ftyp, moov}), kHitRejected, 0, 0},
      {"second moov starts another file", 68, Concat({mp4, moov, mdat}), kHitSized, mp4Size, 67},
      {"second ftyp starts another file", 67, Concat({mp4, mp4}), kHitSized, mp4Size, 67},
      {"size 0 atom", 67, Concat({ftyp, Atom("moov", 0), mdat}), kHitRejected, 0, 0},
      {"atom below its header", 67, Concat({ftyp, Atom("free", 4), moov, mdat}), kHitRejected, 0,
       0},
      {"64-bit atom below its header", 67, Concat({ftyp, LargeAtom("moov", 12, 300), mdat}),
       kHitRejected, 0, 0},
      {"64-bit size", 67, Concat({ftyp, LargeAtom("moov", 300, 300), mdat}), kHitSized, mp4Size,
       67},
      {"64-bit size that overflows", 67, Concat({mp4, LargeAtom("free", ~uint64_t{0} - 3, 16)}),
       kHitSized, mp4Size, 67},
      {"64-bit size far beyond any disk", 67, Concat({mp4, LargeAtom("free", 1ull << 60, 16)}),
       kHitSized, mp4Size, 67},
      {"atom type with a space", 67, Concat({ftyp, Atom("mo v", 300), mdat}), kHitRejected, 0, 0},
      {"mdat item keeps its code", 202, mp4, kHitSized, mp4Size, 202},
      // FLV
      {"FLV of 30 tags", 64, flv, kHitSized, flv.size(), 0},
      {"FLV with a stray tag after it", 64, flvEndsInBadTag, kHitSized, flv.size(), 0},
      {"FLV of one tag", 64, FlvFile(1, 0x77), kHitRejected, 0, 0},
      {"FLV header shorter than 9", 64, flvBadHeader, kHitRejected, 0, 0},
      // RealMedia
      {"RealMedia with index", 66, rm, kHitSized, rm.size(), 0},
      {"RealMedia without a chunk after its data", 66, rmNoIndex, kHitRejected, 0, 0},
      {"RealMedia chunk below its header", 66, rmTinyChunk, kHitRejected, 0, 0},
      // MPEG program stream
      {"MPEG-2 program stream with end code", 82, ps2, kHitSized, ps2.size(), 0},
      {"MPEG-1 program stream without end code", 82, ps1, kHitSized, ps1.size(), 0},
      {"too few packets", 82, psShort, kHitRejected, 0, 0},
      // Packet lengths are trusted: a wrong last one moves the end by at most 64 KiB.
      {"last packet length runs on", 82, psBadLength, kHitSized,
       lastPes + 6 + (0xFF00 | ((200 + 13 * 13) & 0xFF)), 0},
      {"no start code after the pack", 82, Concat({Pack(true, false), Bytes(600, 0x47)}),
       kHitRejected, 0, 0},
      // Matroska
      {"segment of unknown size", 86, mkvUnknown, kHitSized, 0, 0},
      {"three-byte segment size", 86, mkvThreeByte, kHitSized, mkvThreeByte.size(), 0},
      {"no segment after the header", 86, mkvNoSegment, kHitRejected, 0, 0},
      {"size with no length bit", 86, mkvZeroSize, kHitRejected, 0, 0},
      // DWG
      {"AC1015 with sections", 75, DwgFile("AC1015", 0x100, 3, true), kHitSized, 0x5300, 0},
      {"AC1018", 75, DwgFile("AC1018", 0x100, 3, true), kHitSized, 0, 0},
      {"no image sentinel", 75, DwgFile("AC1015", 0x100, 3, false), kHitSized, 0, 0},
      {"locator count 0", 75, DwgFile("AC1015", 0x100, 0, true), kHitSized, 0, 0},
      {"locator count 101", 75, DwgFile("AC1015", 0x100, 101, true), kHitSized, 0, 0},
      {"image seeker beyond the head", 75, DwgFile("AC1015", 0xFFF8, 3, true), kHitSized, 0, 0},
      // EPS
      {"EPS with a TIFF preview after the PostScript", 146, EpsFile(30, 1000, 1030, 500), kHitSized,
       1530, 0},
      {"EPS with the preview first", 146, EpsFile(530, 1000, 30, 500), kHitSized, 1530, 0},
      // RIFF
      {"RIFF of 1000", 147, Riff("XXXX", 1000), kHitSized, 1008, 147},
      {"WAVE", 147, Riff("WAVEfmt ", 1000), kHitSized, 1008, 53},
      {"AVI", 147, Riff("AVI LIST", 2000), kHitSized, 2008, 73},
      {"animated cursor", 147, Riff("ACON", 600), kHitSized, 608, 85},
      {"CorelDRAW", 147, Riff("CDRA", 600), kHitSized, 608, 118},
      {"size never filled in", 147, Riff("WAVEfmt ", 0), kHitSized, 0, 53},
      // Video items
      {"moov item where the file starts with ftyp", 201, mp4, kHitRejected, 0, 0},
      {"computed run waiting for its 32 MiB span", 203, mp4, kHitDeferred, 0, 0},
      {"sample cursor", 208, mp4, kHitRejected, 0, 0},
  };
}

TEST(MediaSizeRules, BuiltStructures) {
  for (const RuleCase& c : BuiltCases()) {
    for (uint64_t block : {kScanBlock, uint64_t{16}}) {
      // A DWG head (64 KiB) never fits a window of six 8 KiB buffers.
      if (c.code == 75 && block == 16) continue;
      SCOPED_TRACE(std::string(c.what) + " block " + std::to_string(block));
      // Three sectors of zero lead and 70000 zero bytes after the file give each walk room to look
      // past the end inside the disk.
      const Bytes disk = DiskWith(c.file, 3, Filler::kZeros, 70000);
      const Outcome out = Carve(disk, 3, c.code, block);
      EXPECT_EQ(out.status, c.status);
      // The status the rule returns and the status it stores in the hit must agree.
      EXPECT_EQ(out.hit.status, c.status);
      if (c.status == kHitSized) {
        EXPECT_EQ(out.hit.size, c.size);
        EXPECT_EQ(out.hit.type_code, c.sized_as == 0 ? c.code : c.sized_as);
      }
    }
  }
}

TEST(MediaSizeRules, DeferredWalkResumesFromItsPositionWithoutTheFileStart) {
  // An ISO media file whose mdat reaches into the next scan buffer: the walk waits for the
  // 16 bytes after the mdat and finishes from a buffer that does not hold the file's start.
  const Bytes file = Concat({Atom("ftyp", 24), Atom("moov", 300), Atom("mdat", 20000)});
  const Bytes disk = DiskWith(file, 0, Filler::kNoise, 40000);
  CarvedHit hit;
  hit.type_code = 72;
  hit.lba = 0;
  // The first buffer is 16 sectors (8192 bytes), but the mdat ends at 24 + 300 + 20000 = 20324.
  // The walk saves that offset and asks for sector 20324 / 512 = 39.
  EXPECT_EQ(RunSizeRule(hit, HitData{disk.data(), 16 * kSector, 0}), kHitDeferred);
  EXPECT_EQ(hit.read_offset, file.size());
  EXPECT_EQ(hit.need_first_lba, file.size() / kSector);
  // Data that still lacks the range changes nothing.
  EXPECT_EQ(RunSizeRule(hit, HitData{disk.data() + 16 * kSector, 16 * kSector, 16}), kHitDeferred);
  EXPECT_EQ(hit.read_offset, file.size());
  const uint64_t from = 32;
  // Sectors 32 to 63 cover sector 39 but not the file's first sectors. The rule finishes from the
  // saved offset alone and turns code 72 into 67.
  EXPECT_EQ(RunSizeRule(hit, HitData{disk.data() + from * kSector, 32 * kSector, from}), kHitSized);
  EXPECT_EQ(hit.size, file.size());
  EXPECT_EQ(hit.type_code, 67u);
}

TEST(MediaSizeRules, HostileBytesAreBoundedForEveryRule) {
  // Random bytes behind each format's signature: every rule ends, with a known status,
  // and never claims more than it could have walked.
  struct Start {
    uint32_t code;
    Bytes magic;
  };
  // Each signature is copied over the start of a random disk and carved under its code.
  const Start starts[] = {
      {67, {0, 0, 0, 0x18, 'f', 't', 'y', 'p'}},
      {64, {'F', 'L', 'V', 1}},
      {66, {'.', 'R', 'M', 'F'}},
      {75, {'A', 'C', '1', '0', '1', '5', 0, 0}},
      {82, {0, 0, 1, 0xBA, 0x44, 0, 4, 0}},
      {86, {0x1A, 0x45, 0xDF, 0xA3}},
      {108, {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}},
      {146, {0xC5, 0xD0, 0xD3, 0xC6, 0x20, 0, 0, 0}},
      {147, {'R', 'I', 'F', 'F'}},
      {228, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}},
      {231, {0x85, 0x02}},
  };
  // A fixed seed makes a failing round repeat exactly.
  std::mt19937 gen(2024);
  for (const Start& s : starts) {
    for (int round = 0; round < 60; ++round) {
      Bytes disk(96 * kSector);
      // Small values make walks take many steps.
      for (uint8_t& x : disk) x = static_cast<uint8_t>(gen() % (round % 2 ? 256 : 24));
      std::copy(s.magic.begin(), s.magic.end(), disk.begin());
      const Outcome out = Carve(disk, 0, s.code, 16);
      EXPECT_TRUE(out.status == kHitSized || out.status == kHitRejected ||
                  out.status == kHitDeferred)
          << s.code;
      // Carve gives up after 100000 runs, so staying below that shows that the rule ended, or
      // asked for the same range again, or reached past the disk.
      EXPECT_LT(out.runs, 100000) << s.code;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Disk structures

Bytes Fat32Table(uint32_t sectors) {
  // Entries 0 and 1 are fixed, and each sector holds 128 entries. From entry 2 on, every 50th
  // entry ends a chain, every other 7th entry is 0, and the rest point to the next cluster (entry
  // 8 holds 9, entry 7 holds 0, entry 50 ends a chain).
  Bytes t(sectors * kSector, 0);
  PutLe32(t, 0, 0x0FFFFFF8);
  PutLe32(t, 4, 0x0FFFFFFF);
  for (uint32_t i = 2; i < sectors * 128; ++i)
    PutLe32(t, i * 4, i % 50 == 0 ? 0x0FFFFFFF : (i % 7 == 0 ? 0 : i + 1));
  return t;
}

TEST(StructureSizeRules, Fat32TableEndsAtItsSecondCopy) {
  const Bytes table = Fat32Table(1000);
  // Two copies of 1000 sectors each; the rule is expected to stop at the start of the second copy,
  // giving 1000 * 512 = 512000 bytes.
  Bytes twoCopies = Concat({table, table});
  Bytes shared = twoCopies;
  // Entries 100 and 200 sit in the first copy, so the copies also differ.
  PutLe32(shared, 100 * 4, 5000);  // a second entry leads to cluster 5000
  PutLe32(shared, 200 * 4, 5000);
  Bytes one = twoCopies;
  PutLe32(one, 300 * 4, 1);
  Bytes notFat = twoCopies;
  PutLe32(notFat, 0, 0x12345678);
  struct Case {
    const char* what;
    const Bytes& bytes;
    uint64_t lba;
    uint32_t status;
    uint64_t size;
  };
  // LBA kScanBlock - 300 puts the first 300 sectors of the table in the first buffer and the rest
  // in the next.
  const Case cases[] = {
      {"inside one buffer", twoCopies, 100, kHitSized, 512000},
      {"across a buffer end", twoCopies, kScanBlock - 300, kHitSized, 512000},
      {"two entries lead to one cluster", shared, 100, kHitRejected, 0},
      {"an entry of 1", one, 100, kHitRejected, 0},
      {"first sector no table", notFat, 100, kHitRejected, 0},
      {"no second copy before the disk ends", table, 100, kHitDeferred, 0},
  };
  for (const Case& c : cases) {
    // LBA sectors of zeros, then the bytes, then zeros up to three scan buffers (49152 sectors).
    Bytes disk(c.lba * kSector, 0);
    Append(disk, c.bytes);
    disk.resize(3 * kScanBlock * kSector, 0);
    const Outcome out = Carve(disk, c.lba, 228);
    EXPECT_EQ(out.status, c.status) << c.what;
    if (c.status == kHitSized) {
      EXPECT_EQ(out.hit.size, c.size) << c.what;
    }
  }
}

TEST(StructureSizeRules, ExfatDirRunCarriesItsSummary) {
  using test::MakeSet;
  BuildCatalogue();  // names give the probes' types
  // 20 sectors of entry sets followed by zeros, starting 8 sectors before a buffer's end.
  Bytes run;
  for (int i = 0; i < 104; ++i)
    test::Append(run, MakeSet({.name = u"f.bin", .cluster = 10, .size = 1}));
  for (int i = 0; i < 2; ++i)
    test::Append(run, MakeSet({.name = u"a-longer-photo.jpg", .cluster = 77, .size = 5000}));
  ASSERT_EQ(run.size(), 20u * kSector);
  // Eight lead sectors: with 16-sector buffers the run starts 8 sectors before the first buffer
  // ends, so the first run must defer.
  const Bytes disk = DiskWith(run, 8, Filler::kZeros, 64 * kSector);
  for (uint64_t block : {kScanBlock, uint64_t{16}}) {
    const Outcome out = Carve(disk, 8, 231, block);
    ASSERT_EQ(out.status, kHitSized) << block;
    EXPECT_EQ(out.hit.size, 20u * kSector);
    if (block == 16) {
      EXPECT_EQ(out.first_status, kHitDeferred);
    }
    // The rule attaches its summary to the hit as an ExfatDirNote, which must survive the deferred
    // run. The run is expected to start at LBA 8 and span 20 sectors. Only the two sets with the
    // longer name are expected as probes, and the first of them points to cluster 77.
    const auto* note = dynamic_cast<const ExfatDirNote*>(out.hit.annotation.get());
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->summary.lba, 8u);
    EXPECT_EQ(note->summary.sectors, 20u);
    EXPECT_EQ(note->summary.shape, 2u);
    ASSERT_EQ(note->summary.probe_count, 2u);
    EXPECT_EQ(note->summary.probes[0].type_code, 46u);
    EXPECT_EQ(note->summary.probes[0].first_cluster, 77u);
  }
}

}  // namespace
}  // namespace salvor
