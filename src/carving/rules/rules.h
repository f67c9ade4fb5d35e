// One function per format family; RunSizeRule picks one by type code.
#pragma once

#include "carving/size_rules.h"

namespace salvor::size_rules {

uint32_t CompoundFile(CarvedHit& hit, const HitData& data);  // 36
uint32_t Zip(CarvedHit& hit, const HitData& data);           // 37, 38, 61, 89, 118
uint32_t Chm(CarvedHit& hit, const HitData& data);           // 39
// Resumes from read_offset, keeping the end of the last "%%EOF" line in two scratch words; a later
// "%PDF-" or a non-text byte after an "%%EOF" ends the document there, and one with no "%%EOF" is
// rejected.
uint32_t Pdf(CarvedHit& hit, const HitData& data);           // 40
uint32_t WinHelp(CarvedHit& hit, const HitData& data);       // 41
uint32_t Png(CarvedHit& hit, const HitData& data);           // 44
uint32_t Gif(CarvedHit& hit, const HitData& data);           // 45
uint32_t Jpeg(CarvedHit& hit, const HitData& data);          // 46
uint32_t Psd(CarvedHit& hit, const HitData& data);           // 47
uint32_t Bmp(CarvedHit& hit, const HitData& data);           // 48
// Reads up to kSpan bytes in one view; on success it also sets the annotation and sets type_code
// from the make, 50 when no make matches.
uint32_t Tiff(CarvedHit& hit, const HitData& data);          // 51
uint32_t Mp3(CarvedHit& hit, const HitData& data);           // 54
uint32_t Ogg(CarvedHit& hit, const HitData& data);           // 55
// The size is 32 plus the stated offset and length, so offset 1000 and length 50 give 1082.
uint32_t SevenZip(CarvedHit& hit, const HitData& data);      // 60
uint32_t Rar(CarvedHit& hit, const HitData& data);           // 62
uint32_t Flv(CarvedHit& hit, const HitData& data);           // 64
uint32_t RealMedia(CarvedHit& hit, const HitData& data);     // 66
uint32_t IsoMedia(CarvedHit& hit, const HitData& data);      // 67, 68, 69, 71, 72, 150, 202
uint32_t Dwg(CarvedHit& hit, const HitData& data);           // 75
uint32_t Html(CarvedHit& hit, const HitData& data);          // 79
uint32_t MpegProgram(CarvedHit& hit, const HitData& data);   // 82
uint32_t Matroska(CarvedHit& hit, const HitData& data);      // 86
uint32_t Asf(CarvedHit& hit, const HitData& data);           // 108
uint32_t Eps(CarvedHit& hit, const HitData& data);           // 146
// Answers kHitSized even with size 0 when the field reads 0 or all ones; a field of 1000 gives
// 1008.
uint32_t Riff(CarvedHit& hit, const HitData& data);          // 147
uint32_t Rtf(CarvedHit& hit, const HitData& data);           // 164
uint32_t Aiff(CarvedHit& hit, const HitData& data);          // 106
// Padding up to a 10240-byte record counts only when every block of it is zero, so an archive
// ending at 3072 can reach 10240.
uint32_t Tar(CarvedHit& hit, const HitData& data);           // 140
// A page field of 1 stands for 65536; a 4096-byte page and a count of 3 give 12288.
uint32_t Sqlite(CarvedHit& hit, const HitData& data);        // 151
uint32_t Pst(CarvedHit& hit, const HitData& data);           // 152
uint32_t Xz(CarvedHit& hit, const HitData& data);            // 153
uint32_t Ico(CarvedHit& hit, const HitData& data);           // 162
uint32_t VideoItem(CarvedHit& hit, const HitData& data);     // 201, 203, 208
uint32_t Fat32Table(CarvedHit& hit, const HitData& data);    // 228
uint32_t ExfatDirRun(CarvedHit& hit, const HitData& data);   // 231

}  // namespace salvor::size_rules
