/*
 * Decides which type code, if any, a 512-byte sector opens with. Each format has a small rule that
 * tests fixed bytes at fixed offsets and answers a type code, kNoTypeCode or kStopNoMatch.
 * RuleRows lists the rules in trial order, each with the first bytes it can start with, and
 * DispatchTable turns that list once into a short array of rules per first byte. MatchSignature
 * drops sectors that open with four zero bytes or eight 0x7F bytes, then runs only the list for
 * the sector's first byte and takes the first answer. The exFAT rules keep the last directory
 * sector in the caller's SignatureMemory, so their answers depend on the order in which sectors
 * are fed in.
 */
#include "carving/signature_matcher.h"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "carving/hit_entry.h"
#include "carving/rules/tar.h"
#include "fs/exfat/exfat_entries.h"
#include "fs/fat/fat_table.h"

namespace salvor {

namespace {

// A rule answers a type code, kNoTypeCode to let the next rule try, or kStopNoMatch to end
// the match without a hit.
constexpr uint8_t kStopNoMatch = 255;
using Rule = uint8_t (*)(const uint8_t* s, uint64_t lba, SignatureMemory& memory);

// Compares N - 1 bytes, which leaves out only the literal's implicit terminator: "PK\x03\x04"
// compares 4 bytes, while the explicit trailing \x00 of "SQLite format 3\x00" is compared as well.
// The caller must supply offset + N - 1 readable bytes.
template <size_t N>
bool Has(const uint8_t* s, size_t offset, const char (&text)[N]) {
  return std::memcmp(s + offset, text, N - 1) == 0;
}

// Each rule gets the sector, its LBA and the shared memory; most use only the sector and answer
// their code only when every tested byte matches.
uint8_t CompoundFile(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") ? 36 : kNoTypeCode;
}
// The text sits at offset 4, so the first byte is free and the row lists no first byte.
uint8_t JetDb(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 4, "Standard J") ? 77 : kNoTypeCode;
}
uint8_t AceDb(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\x00\x01\x00\x00Standard ACE DB") ? 78 : kNoTypeCode;
}
// Both the four letters and the byte at offset 8 must match.
uint8_t Chm(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "ITSF") && s[8] == 0x60 ? 39 : kNoTypeCode;
}
uint8_t Pdf(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "%PDF") && Has(s, 4, "-1.") ? 40 : kNoTypeCode;
}
uint8_t WinHelp(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\x3F\x5F\x03\x00") || Has(s, 0, "\x4C\x4E\x02\x00") ? 41 : kNoTypeCode;
}
uint8_t Publisher(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\x01\xC3\x5B\x50") ? 42 : kNoTypeCode;
}
uint8_t MimeBom(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\xEF\xBB\xBFMIME-") ? 43 : kNoTypeCode;
}
uint8_t Mime(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "MIME-Ver") ? 43 : kNoTypeCode;
}
// The colon must follow the four letters at once: "From:" matches and "From " does not.
uint8_t MailFrom(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "From") && s[4] == ':' ? 43 : kNoTypeCode;
}
uint8_t Png(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\x89PNG\r\n\x1A\n") ? 44 : kNoTypeCode;
}
uint8_t Gif(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "GIF8") && (s[4] == '7' || s[4] == '9') && s[5] == 'a' ? 45 : kNoTypeCode;
}
uint8_t Matroska(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\x1A\x45\xDF\xA3") ? 86 : kNoTypeCode;
}
// The four bytes after the letters must also be zero.
uint8_t Cabinet(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "MSCF") && Has(s, 4, "\x00\x00\x00\x00") ? 84 : kNoTypeCode;
}
uint8_t InstallShield(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "ISc(") ? 84 : kNoTypeCode;
}
uint8_t Mcvl(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "MCVL") ? 145 : kNoTypeCode;
}
// Tried at offset 3 and then at 0; because the text may begin after three other bytes, the row
// takes any first byte.
uint8_t Rtf(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 3, "{\\rtf1") || Has(s, 0, "{\\rtf1") ? 164 : kNoTypeCode;
}
uint8_t Jpeg(const uint8_t* s, uint64_t, SignatureMemory&) {
  // The three fixed bytes alone are not enough: the fourth must be one of the eight values listed
  // below.
  if (!Has(s, 0, "\xFF\xD8\xFF")) return kNoTypeCode;
  switch (s[3]) {
    case 0xDB:
    case 0xE0:
    case 0xE1:
    case 0xEB:
    case 0xEE:
    case 0xFE:
    case 0xC4:
    case 0xE9:
      return 46;
    default:
      return kNoTypeCode;
  }
}
uint8_t TransportStream(const uint8_t* s, uint64_t, SignatureMemory&) {
  // The first byte must be 0 or 1, matching the row's two first bytes, and four fixed bytes must
  // follow at offset 4.
  return s[0] <= 1 && Has(s, 4, "\x47\x40\x00\x10") ? 88 : kNoTypeCode;
}
uint8_t Code143(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\x47\x48\x10\x11\x00\x00\x01") ? 143 : kNoTypeCode;
}
uint8_t Photoshop(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "8BPS") && Has(s, 4, "\x00\x01\x00\x00") ? 47 : kNoTypeCode;
}
uint8_t Bitmap(const uint8_t* s, uint64_t, SignatureMemory&) {
  // Bytes 7, 9 and 15 must be zero and byte 14 one of four values, so the two letters alone never
  // produce a hit.
  if (!Has(s, 0, "BM") || s[7] != 0 || s[9] != 0 || s[15] != 0) return kNoTypeCode;
  return s[14] == 0x0C || s[14] == 0x28 || s[14] == 0x6C || s[14] == 0x7C ? 48 : kNoTypeCode;
}
uint8_t Tiff(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "II*\x00") || Has(s, 0, "MM\x00*") || Has(s, 0, "IIRO") || Has(s, 0, "IIU\x00")
             ? 51
             : kNoTypeCode;
}
uint8_t Fujifilm(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "FUJIFILM") ? 144 : kNoTypeCode;
}
uint8_t Id3(const uint8_t* s, uint64_t, SignatureMemory&) {
  // The byte after the letters must be 2, 3 or 4: "ID3" followed by 3 matches, followed by 5 does
  // not.
  return Has(s, 0, "ID3") && s[3] >= 2 && s[3] <= 4 ? 54 : kNoTypeCode;
}
uint8_t Midi(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "MThd") ? 57 : kNoTypeCode;
}
uint8_t Asf(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11") ? 108 : kNoTypeCode;
}
uint8_t MpegAudio(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\xFF\xFA\x90\x40") || Has(s, 0, "\xFF\xE3\x20\xC0") ? 59 : kNoTypeCode;
}
uint8_t Ogg(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "OggS") ? 55 : kNoTypeCode;
}
uint8_t Ape(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "MAC ") ? 56 : kNoTypeCode;
}
uint8_t SevenZip(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\x37\x7A\xBC\xAF\x27") ? 60 : kNoTypeCode;
}
uint8_t Zip(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "PK\x03\x04") ? 61 : kNoTypeCode;
}
uint8_t Rar(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "Rar!\x1A\x07\x00") ? 62 : kNoTypeCode;
}
uint8_t Code63(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\x5F\x27\xA8\x89") ? 63 : kNoTypeCode;
}
uint8_t Flv(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "FLV\x01") ? 64 : kNoTypeCode;
}
uint8_t RealAudio(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, ".ra?") ? 65 : kNoTypeCode;
}
uint8_t RealMedia(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, ".RMF") ? 66 : kNoTypeCode;
}
uint8_t Riff(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "RIFF") ? 147 : kNoTypeCode;
}
uint8_t IsoMedia(const uint8_t* s, uint64_t, SignatureMemory&) {
  // Bytes 0 to 3 are not tested, so the row takes any first byte. The brand at offset 8 picks the
  // code in the order below; any other brand answers 67.
  if (!Has(s, 4, "ftyp")) return kNoTypeCode;
  if (Has(s, 8, "M4A ")) return 69;
  // Only three bytes are compared, so "3gp4" and "3gp6" both answer 68.
  if (Has(s, 8, "3gp")) return 68;
  if (Has(s, 8, "M4V ")) return 71;
  if (Has(s, 8, "isom") || Has(s, 8, "mmp4")) return 72;
  return 67;
}
uint8_t MpegProgram(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\x00\x00\x01\xBA") &&
                 (Has(s, 4, "\x21\x00\x01\x00") || Has(s, 4, "\x44\x00\x04\x00"))
             ? 82
             : kNoTypeCode;
}
uint8_t Executable(const uint8_t* s, uint64_t, SignatureMemory&) {
  // Bytes 3 and 5 must each be at most 2.
  return Has(s, 0, "MZ") && s[3] <= 2 && s[5] <= 2 ? 74 : kNoTypeCode;
}
uint8_t Dwg(const uint8_t* s, uint64_t, SignatureMemory&) {
  // Bytes 4 and 5 must be one of the listed digit pairs and bytes 6 and 7 zero: "AC1018" followed
  // by two zero bytes matches, "AC1016" does not.
  if (!Has(s, 0, "AC10") || s[6] != 0 || s[7] != 0) return kNoTypeCode;
  static constexpr const char* kVersions[] = {"18", "15", "14", "13", "09", "12", "21", "24", "27"};
  for (const char* v : kVersions) {
    if (s[4] == v[0] && s[5] == v[1]) return 75;
  }
  return kNoTypeCode;
}
uint8_t Eps(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\xC5\xD0\xD3\xC6") && Has(s, 4, "\x20\x00\x00\x00") ? 146 : kNoTypeCode;
}
uint8_t Works(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "Micr") && Has(s, 28, "orks") ? 80 : kNoTypeCode;
}
uint8_t Solution(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "Micr") && Has(s, 24, "Solu") ? 81 : kNoTypeCode;
}
uint8_t SolutionBom(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\xEF\xBB\xBF\x0D") && Has(s, 28, " Sol") ? 81 : kNoTypeCode;
}
uint8_t UiXml(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "<Ui ") && Has(s, 4, "xmln") ? 163 : kNoTypeCode;
}
uint8_t XmlStart(const uint8_t* s, uint64_t, SignatureMemory&) {
  // Either four-byte text at offset 0 answers 79; the row's first bytes '<' and 'l' are the first
  // characters of the two.
  return Has(s, 0, "<?xm") || Has(s, 0, "l ve") ? 79 : kNoTypeCode;
}
uint8_t HeadTag(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "<HEAD>") ? 79 : kNoTypeCode;
}
uint8_t ScriptTag(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "<script") || Has(s, 0, "\xFF\xFE\x3C\x00") || Has(s, 0, "\xEF\xBB\xBF\x3C")
             ? 79
             : kNoTypeCode;
}
uint8_t JavaClass(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "\xCA\xFE\xBA\xBE") ? 148 : kNoTypeCode;
}
uint8_t Fat32Table(const uint8_t* s, uint64_t, SignatureMemory&) {
  // The decision belongs to IsFat32FatSector over the whole sector; the row lets only sectors
  // starting with 0xF8 reach it.
  return IsFat32FatSector(std::span<const uint8_t>(s, 512)) ? 228 : kNoTypeCode;
}
uint8_t ExfatRoot(const uint8_t* s, uint64_t lba, SignatureMemory& memory) {
  // Bytes 32 and 64 are tested before IsExfatRootStart. A root start records its LBA, so an
  // entries sector directly after it counts as its continuation.
  if (s[32] != 0x81 || s[64] != 0x82 || !IsExfatRootStart(std::span<const uint8_t>(s, 512)))
    return kNoTypeCode;
  memory.have_exfat_dir_sector = true;
  memory.last_exfat_dir_sector = lba;
  return 231;
}
// Only the first sector of a run of directory sectors is a hit; the run's size rule
// measures the rest.
uint8_t ExfatEntries(const uint8_t* s, uint64_t lba, SignatureMemory& memory) {
  if (!IsExfatDirEntries(0, std::span<const uint8_t>(s, 512))) return kNoTypeCode;
  // A run continues only across adjacent LBAs: entries at 100, 101 and 102 give 231 for 100 and
  // nothing for the other two, and a later sector at 104 gives 231 again.
  const bool continues = memory.have_exfat_dir_sector && lba == memory.last_exfat_dir_sector + 1;
  memory.have_exfat_dir_sector = true;
  memory.last_exfat_dir_sector = lba;
  // kStopNoMatch rather than kNoTypeCode keeps later rules in the list, such as Tar, from claiming
  // a continuation sector.
  return continues ? kStopNoMatch : 231;
}
uint8_t HtmlAfterBreaks(const uint8_t* s, uint64_t, SignatureMemory&) {
  // Skips at most ten CR or LF bytes: for "\r\n\r\n<html" the tag is tested at i = 4.
  size_t i = 0;
  while (i < 10 && (s[i] == 0x0D || s[i] == 0x0A)) ++i;
  if (s[i] != '<') return kNoTypeCode;
  return Has(s, i, "<html") || Has(s, i, "<HTML") || Has(s, i, "<!doctyp") ||
                 Has(s, i, "<!DOCTYP") || Has(s, i, "<!--") || Has(s, i, "<?xml\x00") ||
                 Has(s, i, "<xs:schema")
             ? 79
             : kNoTypeCode;
}

// Formats beyond the classic table; tried after it.
uint8_t Aiff(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "FORM") && (Has(s, 8, "AIFF") || Has(s, 8, "AIFC")) ? 106 : kNoTypeCode;
}
// An icon directory whose first image follows the directory at once, as every writer
// stores it: the four leading bytes alone are far too common.
uint8_t Icon(const uint8_t* s, uint64_t, SignatureMemory&) {
  if (!Has(s, 0, "\x00\x00\x01\x00")) return kNoTypeCode;
  const uint32_t count = s[4] | (s[5] << 8);
  const uint32_t planes = s[10] | (s[11] << 8);
  const uint32_t bits = s[12] | (s[13] << 8);
  // s[21] is widened to uint32_t before the shift, because an int shifted by 24 overflows when the
  // byte is 0x80 or more; the smaller shifts fit in an int.
  const uint32_t first = s[18] | (s[19] << 8) | (s[20] << 16) | (uint32_t{s[21]} << 24);
  // The first image must begin right after the 6-byte header and the 16-byte entries: one entry
  // gives 22, three give 54.
  return count >= 1 && count <= 64 && s[9] == 0 && planes <= 1 && bits <= 32 &&
                 first == 6 + 16 * count
             ? 162
             : kNoTypeCode;
}
uint8_t Tar(const uint8_t* s, uint64_t, SignatureMemory&) {
  // Having no first bytes and being the last row, Tar is the final entry of every first byte's
  // list.
  return size_rules::IsTarHeader(std::span<const uint8_t>(s, 512)) ? 140 : kNoTypeCode;
}
uint8_t Sqlite(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "SQLite format 3\x00") ? 151 : kNoTypeCode;
}
uint8_t PersonalFolders(const uint8_t* s, uint64_t, SignatureMemory&) {
  return Has(s, 0, "!BDN") && Has(s, 8, "SM") ? 152 : kNoTypeCode;
}
uint8_t Xz(const uint8_t* s, uint64_t, SignatureMemory&) {
  // The literal is split so that the hex escape ends after FD; otherwise the following '7' would
  // be read as part of it.
  return Has(s, 0,
             "\xFD"
             "7zXZ\x00")
             ? 153
             : kNoTypeCode;
}

// The rules in the order they are tried, each with the first bytes it can hold for; an
// empty list means any first byte.
struct RuleRow {
  Rule rule;
  std::vector<uint8_t> first_bytes;
};

// Built once, on the first call. Order decides ties: within a first byte the first rule that
// answers wins. For 'M' the list runs JetDb, Mime, Cabinet, Mcvl, Rtf, Tiff, Midi, Ape, IsoMedia,
// Executable, Works, Solution, Tar.
const std::vector<RuleRow>& RuleRows() {
  static const std::vector<RuleRow> rows = {
      {CompoundFile, {0xD0}},
      {JetDb, {}},
      {AceDb, {0x00}},
      {Chm, {'I'}},
      {Pdf, {'%'}},
      {WinHelp, {0x3F, 0x4C}},
      {Publisher, {0x01}},
      {MimeBom, {0xEF}},
      {Mime, {'M'}},
      {MailFrom, {'F'}},
      {Png, {0x89}},
      {Gif, {'G'}},
      {Matroska, {0x1A}},
      {Cabinet, {'M'}},
      {InstallShield, {'I'}},
      {Mcvl, {'M'}},
      {Rtf, {}},
      {Jpeg, {0xFF}},
      {TransportStream, {0x00, 0x01}},
      {Code143, {0x47}},
      {Photoshop, {'8'}},
      {Bitmap, {'B'}},
      {Tiff, {'I', 'M'}},
      {Fujifilm, {'F'}},
      {Id3, {'I'}},
      {Midi, {'M'}},
      {Asf, {0x30}},
      {MpegAudio, {0xFF}},
      {Ogg, {'O'}},
      {Ape, {'M'}},
      {SevenZip, {0x37}},
      {Zip, {'P'}},
      {Rar, {'R'}},
      {Code63, {0x5F}},
      {Flv, {'F'}},
      {RealAudio, {'.'}},
      {RealMedia, {'.'}},
      {Riff, {'R'}},
      {IsoMedia, {}},
      {MpegProgram, {0x00}},
      {Executable, {'M'}},
      {Dwg, {'A'}},
      {Eps, {0xC5}},
      {Works, {'M'}},
      {Solution, {'M'}},
      {SolutionBom, {0xEF}},
      {UiXml, {'<'}},
      {XmlStart, {'<', 'l'}},
      {HeadTag, {'<'}},
      {ScriptTag, {'<', 0xFF, 0xEF}},
      {JavaClass, {0xCA}},
      {Fat32Table, {0xF8}},
      {ExfatRoot, {0x83, 0x03}},
      {ExfatEntries, {0x85, 0xC0, 0xC1, 0x05, 0x40, 0x41, 0x83, 0x03}},
      {HtmlAfterBreaks, {0x0D, 0x0A, '<'}},
      {Aiff, {'F'}},
      {Icon, {0x00}},
      {Sqlite, {'S'}},
      {PersonalFolders, {'!'}},
      {Xz, {0xFD}},
      {Tar, {}},
  };
  return rows;
}

// Per first byte, the rules that can hold, in rule order: a sector runs only its own
// short list instead of the whole cascade.
struct DispatchTable {
  // A row that would be the seventeenth for some first byte is not entered for that byte; the
  // longest list now, for 'M', has 13.
  static constexpr size_t kMaxRules = 16;
  // Zero-initialised; only the first counts[b] entries of rules[b] are set.
  std::array<std::array<Rule, kMaxRules>, 256> rules{};
  std::array<uint8_t, 256> counts{};

  DispatchTable() {
    // Rows form the outer loop, so every byte's list keeps the row order; each row is tested
    // against all 256 byte values.
    for (const RuleRow& row : RuleRows()) {
      for (size_t b = 0; b < 256; ++b) {
        bool fits = row.first_bytes.empty();
        for (uint8_t first : row.first_bytes) fits |= first == b;
        if (fits && counts[b] < kMaxRules) rules[b][counts[b]++] = row.rule;
      }
    }
  }
};

const DispatchTable& Table() {
  // A function-local static: built on the first call, and the language guarantees a single build
  // even when first calls run concurrently.
  static const DispatchTable table;
  return table;
}

}  // namespace

uint8_t MatchSignature(const uint8_t* s, uint64_t lba, SignatureMemory& memory) {
  static const DispatchTable& table = Table();
  uint32_t head;
  // Copying avoids an unaligned read through s. Both compared values have four equal bytes, so the
  // tests hold in any byte order.
  std::memcpy(&head, s, 4);
  if (head == 0) return kNoTypeCode;
  // A sector opening with eight 0x7F bytes gives no type before any rule runs.
  if (head == 0x7F7F7F7F && Has(s, 4, "\x7F\x7F\x7F\x7F")) return kNoTypeCode;
  const uint8_t first = s[0];
  const uint8_t count = table.counts[first];
  // Only the rules listed for the first byte run, in row order; the first answer other than
  // kNoTypeCode ends the match.
  for (uint8_t i = 0; i < count; ++i) {
    const uint8_t code = table.rules[first][i](s, lba, memory);
    // A stop answer ends the match with no type, even if later rules could hold.
    if (code == kStopNoMatch) return kNoTypeCode;
    if (code != kNoTypeCode) return code;
  }
  return kNoTypeCode;
}

}  // namespace salvor
