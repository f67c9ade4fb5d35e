/*
 * Routes each carved hit to the size rule for its type code and serves the rules' byte reads.
 * RunSizeRule stores Dispatch's answer in hit.status. The rules ask for hit.read_length bytes at
 * hit.read_offset from the hit's sector through ViewHitBytes or ReadHitBytes, which point into the
 * HitData buffer, name the sectors a later run must have in memory, or refuse.
 */
#include "carving/size_rules.h"

#include <cstring>

#include "carving/rules/rules.h"

namespace salvor {

namespace {

uint32_t Dispatch(CarvedHit& hit, const HitData& data) {
  using namespace size_rules;
  // Several codes share one rule: five go to Zip and seven to IsoMedia. A code without a case gets
  // size 0 and kHitNoSizeRule.
  switch (hit.type_code) {
    case 36:
      return CompoundFile(hit, data);
    case 37:
    case 38:
    case 61:
    case 89:
    case 118:
      return Zip(hit, data);
    case 39:
      return Chm(hit, data);
    case 40:
      return Pdf(hit, data);
    case 41:
      return WinHelp(hit, data);
    case 44:
      return Png(hit, data);
    case 45:
      return Gif(hit, data);
    case 46:
      return Jpeg(hit, data);
    case 47:
      return Psd(hit, data);
    case 48:
      return Bmp(hit, data);
    case 51:
      return Tiff(hit, data);
    case 54:
      return Mp3(hit, data);
    case 55:
      return Ogg(hit, data);
    case 60:
      return SevenZip(hit, data);
    case 62:
      return Rar(hit, data);
    case 64:
      return Flv(hit, data);
    case 66:
      return RealMedia(hit, data);
    case 67:
    case 68:
    case 69:
    case 71:
    case 72:
    case 150:
    case 202:
      return IsoMedia(hit, data);
    case 75:
      return Dwg(hit, data);
    case 79:
      return Html(hit, data);
    case 82:
      return MpegProgram(hit, data);
    case 86:
      return Matroska(hit, data);
    case 106:
      return Aiff(hit, data);
    case 108:
      return Asf(hit, data);
    case 140:
      return Tar(hit, data);
    case 146:
      return Eps(hit, data);
    case 147:
      return Riff(hit, data);
    case 151:
      return Sqlite(hit, data);
    case 152:
      return Pst(hit, data);
    case 153:
      return Xz(hit, data);
    case 162:
      return Ico(hit, data);
    case 164:
      return Rtf(hit, data);
    case 201:
      return MoovItem(hit, data);
    case 203:
      return ComputedRun(hit, data);
    case 208:
      return VideoItem(hit, data);
    case 228:
      return Fat32Table(hit, data);
    case 231:
      return ExfatDirRun(hit, data);
    default:
      hit.size = 0;
      return kHitNoSizeRule;
  }
}

}  // namespace

uint32_t RunSizeRule(CarvedHit& hit, const HitData& data) {
  hit.status = Dispatch(hit, data);
  return hit.status;
}

uint32_t ViewHitBytes(CarvedHit& hit, const HitData& data, const uint8_t** view) {
  constexpr uint64_t kMaxRead = 0x3000000;
  constexpr uint64_t kFarAhead = 0x8000000;
  constexpr uint64_t kMax = UINT64_MAX;
  // read_length must be between 1 and 0x3000000 bytes.
  if (hit.read_length == 0 || hit.read_length > kMaxRead || view == nullptr) return kHitBytesBad;
  // Offsets come from the file's own fields: a sum that would wrap can never be served.
  if (hit.read_offset > kMax - hit.read_length) return kHitBytesBad;
  const uint64_t end = hit.read_offset + hit.read_length;
  // Guards hit.lba + end / 512 against wrapping, since need_last_lba is computed from it below.
  if (hit.lba > kMax - end / 512) return kHitBytesBad;
  // With lba 1000, read_offset 600 and length 1000, end is 1600, first is 1001 and last is 1000 +
  // 1599 / 512 = 1003.
  const uint64_t first = hit.lba + hit.read_offset / 512;
  const uint64_t last = hit.lba + (end - 1) / 512;
  // A buffer without bytes counts as zero sectors, so any request becomes not-yet or bad.
  const uint64_t data_sectors = data.bytes == nullptr ? 0 : data.length / 512;
  if (data.first_lba > kMax - data_sectors - kFarAhead) return kHitBytesBad;
  const uint64_t data_end = data.first_lba + data_sectors;  // first sector past the data
  // A request ending before the buffer's first sector can never be served by a later buffer and is
  // refused.
  if (last < data.first_lba) return kHitBytesBad;
  // kFarAhead is added to a sector number, so the limit is 0x8000000 sectors past the buffer.
  if (first >= data_end + kFarAhead) return kHitBytesBad;
  // need_last_lba is hit.lba + end / 512, which for an end on a sector boundary is one sector past
  // last.
  if (first < data.first_lba || last >= data_end) {
    hit.need_first_lba = first;
    hit.need_last_lba = hit.lba + end / 512;
    return kHitBytesNotYet;
  }
  *view = data.bytes + (first - data.first_lba) * 512 + hit.read_offset % 512;
  return kHitBytesRead;
}

uint32_t ReadHitBytes(CarvedHit& hit, const HitData& data, uint8_t* dest) {
  if (dest == nullptr) return kHitBytesBad;
  const uint8_t* view = nullptr;
  const uint32_t result = ViewHitBytes(hit, data, &view);
  // Copies only on success; dest must hold read_length bytes.
  if (result == kHitBytesRead) std::memcpy(dest, view, hit.read_length);
  return result;
}

}  // namespace salvor
