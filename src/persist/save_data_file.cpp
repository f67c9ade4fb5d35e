// Layout of a data file, in this order: "ZQD4"; u32 description bytes and the UTF-16LE
// description; u32 map bytes and the block map; next LBA, range start and range end
// (u64 each); u32 hit count and the hits; u32 node count and the nodes.
//
// A hit is u8 code, u8 status, u64 LBA, u64 size and then what its code carries:
//   file types (< 177)        u8 present, then 280 bytes of four NUL-terminated texts
//   200                       the size once more
//   201 (status 5)            56 bytes and a fragment list
//   202 (status 5)            16 bytes
//   203..206 (status 5)       a fragment list
//   207, 208                  68 bytes
//   boot and table sectors    the 512-byte sector
//   224 FILE record           45 bytes, the name (2 bytes a unit), the mapping pairs
//   225 index record          u32 parent number
//   229 FAT directory sector  28 bytes
//   231 exFAT directory run   352 bytes
// A fragment list is u32 count and per item u32 k, k u32 values and 5 bytes.
// A node is the 67-byte node image, u32 name bytes and the UTF-16LE name.
#include "persist/save_data_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "carving/carved_hit.h"
#include "carving/rules/exfat_dir_run.h"
#include "scan/progress.h"
#include "scan/structure_hits.h"

namespace salvor {

namespace {

// Size of the Encoder buffer and the Decoder buffer (8 MiB); also the largest piece that Skip
// takes and that CopyScanSaveForDevice passes on at once.
constexpr size_t kBufferBytes = 0x800000;
// The Encoder flushes once its buffer holds 4 MiB or more, so most writes reach the sink in pieces
// of about 4 MiB rather than waiting for a full 8 MiB.
constexpr size_t kFlushAbove = 0x3FFFFF;
// Head of every hit: u8 code, u8 status, u64 LBA and u64 size, 1 + 1 + 8 + 8 bytes. LoadScanSave
// uses it as the least a hit can take when it checks the hit count.
constexpr size_t kHitHeadBytes = 18;
// Least a node can take: its image and the u32 name length, with an empty name.
constexpr size_t kNodeMinBytes = kNodeImageSize + 4;
// FILE record summary: four u32 (16), 8 zero bytes (24), u16 name units and u16 mapping bytes
// (28), two u64 sizes (44) and the u8 state (45). ReadHit reads the fields at these same offsets.
constexpr size_t kRecordBlockBytes = 45;
// FAT directory summary: 24 bytes of fields and 4 zero bytes.
constexpr size_t kFatDirBytes = 28;
// UTF-16 units of the four text fields. Each field keeps at least one NUL unit, so a text holds at
// most 31, 31, 63 or 11 units.
constexpr std::array<size_t, 4> kTextFieldUnits{32, 32, 64, 12};  // 280 bytes
constexpr size_t kTextBlockBytes = 280;

// The six structure codes whose hit carries a copy of its 512-byte sector; the writer and the
// reader both use this test after their switch.
bool IsSectorCopyCode(uint32_t code) {
  return code == kStructMbr || code == kStructEbr || code == kStructNtfsBoot ||
         code == kStructFat16Boot || code == kStructFat32Boot || code == kStructExfatBoot;
}

// ---- Writing -----------------------------------------------------------------------------

class Encoder {
 public:
  // The sink is held by reference, so it must outlive the Encoder. Reserving the full buffer up
  // front keeps later inserts from reallocating.
  explicit Encoder(const SaveSink& sink) : sink_(sink) { buffer_.reserve(kBufferBytes); }

  // Once a sink call has failed, ok_ stays false and every later write is dropped. Finish then
  // reports the failure.
  void Bytes(const void* data, size_t n) {
    if (!ok_) return;
    // Flushing first keeps the order of the bytes when the new piece would overflow the buffer.
    if (buffer_.size() + n > kBufferBytes) Flush();
    const auto* p = static_cast<const uint8_t*>(data);
    // A piece larger than the whole buffer goes straight to the sink, after the flush above has
    // emptied the buffer.
    if (n > kBufferBytes) {
      ok_ = ok_ && sink_(p, n);
      return;
    }
    buffer_.insert(buffer_.end(), p, p + n);
    if (buffer_.size() > kFlushAbove) Flush();
  }
  // Writes n zero bytes in pieces of at most 512 from a static zero block, so a large n needs no
  // allocation.
  void Zeros(size_t n) {
    static constexpr std::array<uint8_t, 512> kZero{};
    while (n > 0) {
      const size_t piece = std::min(n, kZero.size());
      Bytes(kZero.data(), piece);
      n -= piece;
    }
  }
  // Writes the value little-endian, lowest byte first. For example, Le<uint32_t>(0x01020304)
  // writes 04 03 02 01.
  template <typename T>
  void Le(T value) {
    uint8_t b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<uint8_t>(uint64_t{value} >> (8 * i));
    Bytes(b, sizeof b);
  }
  // Each UTF-16 unit goes out as two little-endian bytes. Nothing is added after the text: no
  // terminator and no length.
  void Units(std::u16string_view text) {
    for (char16_t c : text) Le<uint16_t>(c);
  }
  // Must be called last. It writes what is still buffered and answers whether every sink call
  // succeeded.
  bool Finish() {
    Flush();
    return ok_;
  }

 private:
  void Flush() {
    // The buffer is cleared even when the sink fails, so the bytes are dropped together with the
    // ok_ flag.
    if (ok_ && !buffer_.empty()) ok_ = sink_(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  const SaveSink& sink_;
  std::vector<uint8_t> buffer_;
  bool ok_ = true;
};

// Writes the four fixed fields of a file-type hit, 280 bytes in all, whatever the length of the
// texts.
void WriteTexts(Encoder& out, const FileAnnotation& note) {
  for (size_t i = 0; i < kTextFieldUnits.size(); ++i) {
    const std::u16string_view text = note.slots[i];
    // Cuts the text one unit short of the field. For example, a 40-unit text in a 32-unit field
    // keeps 31 units and then 1 zero unit, 64 bytes. This keeps the NUL that FieldText requires on
    // load.
    const size_t units = std::min(text.size(), kTextFieldUnits[i] - 1);
    out.Units(text.substr(0, units));
    out.Zeros((kTextFieldUnits[i] - units) * 2);
  }
}

// Always writes the 45-byte block, then the name and the mapping pairs. A null record gives 45
// zero bytes, which load back as a record with an empty name and no mapping pairs.
void WriteRecord(Encoder& out, const LooseFileRecord* record) {
  if (!record) {
    out.Zeros(kRecordBlockBytes);
    return;
  }
  // The name and the mapping pairs are cut to the save limits, because ReadHit refuses a summary
  // whose lengths go above them.
  const size_t name_units = std::min<size_t>(record->name.size(), kSaveMaxRecordNameUnits);
  const size_t mapping = std::min<size_t>(record->mapping_pairs.size(), kSaveMaxMappingBytes);
  out.Le<uint32_t>(record->number);
  out.Le<uint32_t>(record->parent);
  out.Le<uint32_t>(record->created);
  out.Le<uint32_t>(record->modified);
  out.Zeros(8);
  out.Le<uint16_t>(static_cast<uint16_t>(name_units));
  out.Le<uint16_t>(static_cast<uint16_t>(mapping));
  out.Le<uint64_t>(record->real_size);
  out.Le<uint64_t>(record->allocated_size);
  out.Le<uint8_t>(record->state);
  out.Units(std::u16string_view(record->name).substr(0, name_units));
  out.Bytes(record->mapping_pairs.data(), mapping);
}

// Every hit starts with the 18-byte head. What follows depends on the code, and ReadHit must
// consume exactly the same bytes, or every later hit is read out of step.
void WriteHit(Encoder& out, const HitEntry& hit) {
  const uint32_t code = hit.type_code;
  out.Le<uint8_t>(hit.type_code);
  out.Le<uint8_t>(hit.status);
  out.Le<uint64_t>(hit.lba);
  out.Le<uint64_t>(hit.size);
  const HitAnnotation* note = hit.annotation.get();
  // File-type codes carry a presence byte (1 or 0), then the 280 text bytes only when the hit has
  // a FileAnnotation.
  if (code < kFirstMarkCode) {
    const auto* texts = dynamic_cast<const FileAnnotation*>(note);
    out.Le<uint8_t>(texts ? 1 : 0);
    if (texts) WriteTexts(out, *texts);
    return;
  }
  switch (code) {
    // Code 200 repeats the size. The reader skips these 8 bytes.
    case 200:
      out.Le<uint64_t>(hit.size);
      return;
    // With status kHitSized, code 201 carries 56 zero bytes and an empty fragment list. The reader
    // skips both.
    case 201:
      if (hit.status == kHitSized) {
        out.Zeros(56);
        out.Le<uint32_t>(0);  // no fragment list is kept with the hit
      }
      return;
    case 202:
      // Codes 202 to 206 carry their extra bytes only with status kHitSized. The reader applies
      // the same status test.
      if (hit.status == kHitSized) out.Zeros(16);
      return;
    case 203:
    case 204:
    case 205:
    case 206:
      if (hit.status == kHitSized) out.Le<uint32_t>(0);
      return;
    case 207:
    case 208:
      // Codes 207 and 208 always carry 68 zero bytes.
      out.Zeros(68);
      return;
    // A FILE record hit without a FileRecordNote still writes a zero block, so that the reader
    // finds its 45 bytes.
    case kStructFileRecord: {
      const auto* r = dynamic_cast<const FileRecordNote*>(note);
      WriteRecord(out, r ? r->record.get() : nullptr);
      return;
    }
    case kStructIndx: {
      const auto* n = dynamic_cast<const IndxRecordNote*>(note);
      out.Le<uint32_t>(n ? n->parent : 0);
      return;
    }
    case kStructFatDir: {
      const auto* n = dynamic_cast<const FatDirNote*>(note);
      const FatDirSummary s = n ? n->summary : FatDirSummary{};
      out.Le<uint32_t>(s.shape);
      out.Le<uint32_t>(s.time);
      out.Le<uint32_t>(s.own_cluster);
      out.Le<uint32_t>(s.parent_cluster);
      out.Le<uint32_t>(s.highest_cluster);
      out.Le<uint8_t>(s.normal_entries);
      out.Le<uint8_t>(s.long_entries);
      out.Le<uint16_t>(s.directories);
      // Pads the 24 bytes of fields out to the 28-byte block.
      out.Zeros(kFatDirBytes - 24);
      return;
    }
    // A hit without an ExfatDirNote writes an all-zero block. The reader takes an all-zero block
    // as no summary.
    case kStructExfatDir: {
      std::array<uint8_t, ExfatDirSummary::kBytes> bytes{};
      if (const auto* n = dynamic_cast<const ExfatDirNote*>(note))
        EncodeExfatDirSummary(n->summary, bytes);
      out.Bytes(bytes.data(), bytes.size());
      return;
    }
    default:
      break;
  }
  // Any other code outside the file types gets nothing after its head, except the sector-copy
  // codes, which carry 512 bytes: the copy, or zeros when the hit has none.
  if (IsSectorCopyCode(code)) {
    const auto* copy = dynamic_cast<const SectorCopyNote*>(note);
    if (copy)
      out.Bytes(copy->bytes.data(), copy->bytes.size());
    else
      out.Zeros(512);
  }
}

// ---- Reading -----------------------------------------------------------------------------

class Decoder {
 public:
  // The buffer starts no larger than the file, so a small save does not allocate 8 MiB.
  explicit Decoder(platform::InputFile& file)
      : file_(file), buffer_(std::min<uint64_t>(kBufferBytes, file.Size())) {}

  // Bytes not yet taken. It relies on the file's Size and does not count what is already buffered.
  uint64_t Remaining() const { return file_.Size() - consumed_; }
  // The next `n` bytes, or null when the file ends first.
  const uint8_t* Take(size_t n) {
    // Refuses before reading when the file cannot hold n more bytes. Because of this, a length
    // field read from the file cannot make the buffer grow past the file's size.
    if (n > Remaining()) return nullptr;
    if (n > buffer_.size()) buffer_.resize(n);
    // When the buffer holds too few unread bytes, they are moved to its front and the rest is
    // refilled from the file. The pointer that an earlier Take answered is therefore valid only
    // until the next Take.
    if (end_ - at_ < n) {
      std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
      end_ += file_.Read(buffer_.data() + end_, buffer_.size() - end_);
      if (end_ - at_ < n) return nullptr;
    }
    const uint8_t* p = buffer_.data() + at_;
    at_ += n;
    consumed_ += n;
    return p;
  }
  // Throws away n bytes in buffer-sized pieces. It answers false if the file ends first.
  bool Skip(uint64_t n) {
    while (n > 0) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, kBufferBytes));
      if (!Take(piece)) return false;
      n -= piece;
    }
    return true;
  }
  // Little-endian read, the inverse of Encoder::Le. It answers nullopt at the end of the file.
  template <typename T>
  std::optional<T> Le() {
    const uint8_t* p = Take(sizeof(T));
    if (!p) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{p[i]} << (8 * i);
    return static_cast<T>(v);
  }

 private:
  platform::InputFile& file_;
  std::vector<uint8_t> buffer_;
  size_t at_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;
};

// Reads units little-endian from 2 * units bytes. A NUL unit is kept as it is.
std::u16string UnitsOf(const uint8_t* p, size_t units) {
  std::u16string text(units, u'\0');
  for (size_t i = 0; i < units; ++i)
    text[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return text;
}

// One NUL-terminated text of a fixed field; nullopt when the field holds no NUL.
std::optional<std::u16string> FieldText(const uint8_t* p, size_t units) {
  // Keeps the units before the first NUL of the field and drops what follows it.
  std::u16string text = UnitsOf(p, units);
  const size_t nul = text.find(u'\0');
  if (nul == std::u16string::npos) return std::nullopt;
  text.resize(nul);
  return text;
}

// The reason a read stopped. Refuse adds the "damaged scan save" prefix to it.
struct Failure {
  std::string text;
};

// Reads a fragment list and keeps nothing of it: an oversized item is skipped.
std::optional<Failure> SkipFragmentList(Decoder& in) {
  // Each item takes at least 9 bytes, a u32 k and 5 bytes. For example, a count of 1000 needs at
  // least 9000 bytes left, so an impossible count is refused before the loop.
  const auto count = in.Le<uint32_t>();
  if (!count) return Failure{"truncated fragment list"};
  if (uint64_t{*count} * 9 > in.Remaining()) return Failure{"fragment count exceeds the file"};
  for (uint32_t i = 0; i < *count; ++i) {
    const auto k = in.Le<uint32_t>();
    if (!k) return Failure{"truncated fragment list"};
    // An item holds k u32 values and 5 more bytes, 4k + 5 bytes in all.
    if (!in.Skip(uint64_t{*k} * 4 + 5)) return Failure{"truncated fragment list"};
  }
  return std::nullopt;
}

// Reads exactly what WriteHit wrote for the same code and status. The head pointer is used up
// before the next Take.
std::optional<Failure> ReadHit(Decoder& in, HitEntry& hit) {
  const uint8_t* head = in.Take(kHitHeadBytes);
  if (!head) return Failure{"truncated hit"};
  hit.type_code = head[0];
  hit.status = head[1];
  hit.lba = Le64({head, kHitHeadBytes}, 2);
  hit.size = Le64({head, kHitHeadBytes}, 10);
  const uint32_t code = hit.type_code;
  if (code < kFirstMarkCode) {
    const auto present = in.Le<uint8_t>();
    // The presence byte must be 0 or 1. Any other value means the read is out of step.
    if (!present || *present > 1) return Failure{"bad text flag of a hit"};
    if (*present == 0) return std::nullopt;
    const uint8_t* p = in.Take(kTextBlockBytes);
    if (!p) return Failure{"truncated hit texts"};
    std::array<std::u16string, 4> texts;
    for (size_t i = 0; i < texts.size(); ++i) {
      auto text = FieldText(p, kTextFieldUnits[i]);
      if (!text) return Failure{"hit text without its terminator"};
      texts[i] = std::move(*text);
      p += kTextFieldUnits[i] * 2;
    }
    // The four texts become the annotation in field order.
    hit.annotation = BuildAnnotation(texts[0], texts[1], texts[2], texts[3]);
    return std::nullopt;
  }
  switch (code) {
    case 200:
      return in.Skip(8) ? std::nullopt : std::optional<Failure>(Failure{"truncated hit"});
    case 201:
      // A 201 hit with any other status has nothing after its head.
      if (hit.status != kHitSized) return std::nullopt;
      if (!in.Skip(56)) return Failure{"truncated hit"};
      return SkipFragmentList(in);
    case 202:
      if (hit.status == kHitSized && !in.Skip(16)) return Failure{"truncated hit"};
      return std::nullopt;
    case 203:
    case 204:
    case 205:
    case 206:
      return hit.status == kHitSized ? SkipFragmentList(in) : std::nullopt;
    case 207:
    case 208:
      return in.Skip(68) ? std::nullopt : std::optional<Failure>(Failure{"truncated hit"});
    case kStructFileRecord: {
      const uint8_t* p = in.Take(kRecordBlockBytes);
      if (!p) return Failure{"truncated FILE record summary"};
      const std::span<const uint8_t> b{p, kRecordBlockBytes};
      auto record = std::make_shared<LooseFileRecord>();
      record->number = Le32(b, 0);
      record->parent = Le32(b, 4);
      record->created = Le32(b, 8);
      record->modified = Le32(b, 12);
      // Every field is copied out of b before the next Take, which may move the buffer.
      const uint16_t name_units = Le16(b, 24);
      const uint16_t mapping = Le16(b, 26);
      record->real_size = Le64(b, 28);
      record->allocated_size = Le64(b, 36);
      record->state = b[44];
      // The same limits that WriteRecord cuts to. A larger length is taken as damage and does not
      // trigger a long read.
      if (name_units > kSaveMaxRecordNameUnits || mapping > kSaveMaxMappingBytes)
        return Failure{"FILE record summary too long"};
      const uint8_t* name = in.Take(size_t{name_units} * 2);
      if (!name) return Failure{"truncated FILE record summary"};
      record->name = UnitsOf(name, name_units);
      const uint8_t* pairs = in.Take(mapping);
      if (!pairs) return Failure{"truncated FILE record summary"};
      record->mapping_pairs.assign(pairs, pairs + mapping);
      auto note = std::make_shared<FileRecordNote>();
      note->record = std::move(record);
      hit.annotation = std::move(note);
      return std::nullopt;
    }
    case kStructIndx: {
      const auto parent = in.Le<uint32_t>();
      if (!parent) return Failure{"truncated hit"};
      auto note = std::make_shared<IndxRecordNote>();
      note->parent = *parent;
      hit.annotation = std::move(note);
      return std::nullopt;
    }
    case kStructFatDir: {
      const uint8_t* p = in.Take(kFatDirBytes);
      if (!p) return Failure{"truncated hit"};
      const std::span<const uint8_t> b{p, kFatDirBytes};
      auto note = std::make_shared<FatDirNote>();
      note->summary.shape = Le32(b, 0);
      note->summary.time = Le32(b, 4);
      note->summary.own_cluster = Le32(b, 8);
      note->summary.parent_cluster = Le32(b, 12);
      note->summary.highest_cluster = Le32(b, 16);
      note->summary.normal_entries = b[20];
      note->summary.long_entries = b[21];
      note->summary.directories = Le16(b, 22);
      hit.annotation = std::move(note);
      return std::nullopt;
    }
    case kStructExfatDir: {
      const uint8_t* p = in.Take(ExfatDirSummary::kBytes);
      if (!p) return Failure{"truncated hit"};
      const std::span<const uint8_t> b{p, ExfatDirSummary::kBytes};
      // An all-zero block means the hit had no summary when it was saved, so no annotation is
      // made.
      if (std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; })) return std::nullopt;
      auto summary = DecodeExfatDirSummary(b);
      if (!summary) return Failure{"bad exFAT directory summary"};
      auto note = std::make_shared<ExfatDirNote>();
      note->summary = *summary;
      hit.annotation = std::move(note);
      return std::nullopt;
    }
    default:
      break;
  }
  // Sector-copy codes consume 512 bytes. An all-zero sector leaves the hit without a
  // SectorCopyNote, so a sector that really was zero loads as no copy. Other codes consume nothing
  // more.
  if (IsSectorCopyCode(code)) {
    const uint8_t* p = in.Take(512);
    if (!p) return Failure{"truncated hit"};
    if (std::all_of(p, p + 512, [](uint8_t v) { return v == 0; })) return std::nullopt;
    auto note = std::make_shared<SectorCopyNote>();
    std::memcpy(note->bytes.data(), p, 512);
    hit.annotation = std::move(note);
  }
  return std::nullopt;
}

LoadScanSaveResult Refuse(std::string text) {
  LoadScanSaveResult result;
  result.error = "damaged scan save: " + std::move(text);
  return result;
}

}  // namespace

// Builds the whole save through one Encoder. It answers false when a count does not fit its field,
// when the map is too long, or when the sink fails.
bool WriteScanSaveData(const ScanSaveView& view, const SaveSink& sink) {
  // The only refusal before any byte reaches the sink. Later refusals come after part of the file
  // has already been handed over.
  if (view.block_map.size() > kSaveMaxMapBytes) return false;
  // Caps the description to whole units within the byte limit.
  const size_t description_units =
      std::min<size_t>(view.disk_description.size(), kSaveMaxDescriptionBytes / 2);
  Encoder out(sink);
  out.Bytes("ZQD4", 4);
  out.Le<uint32_t>(static_cast<uint32_t>(description_units * 2));
  out.Units(view.disk_description.substr(0, description_units));
  out.Le<uint32_t>(static_cast<uint32_t>(view.block_map.size()));
  // A block taken by the reader but not examined is not done: the resumed scan reads it.
  std::vector<uint8_t> map(view.block_map.begin(), view.block_map.end());
  for (uint8_t& b : map)
    if (b != 2) b = 0;
  out.Bytes(map.data(), map.size());
  out.Le<uint64_t>(view.next_lba);
  out.Le<uint64_t>(view.range_start);
  out.Le<uint64_t>(view.range_end);
  // Counts only the hits of blocks marked done (2). The loop below uses the same test, so the
  // count written matches the hits that follow.
  uint64_t hits = 0;
  for (size_t b = 0; b < view.hits_by_block.size(); ++b)
    if (b < map.size() && map[b] == 2) hits += view.hits_by_block[b].size();
  if (hits > UINT32_MAX) return false;
  out.Le<uint32_t>(static_cast<uint32_t>(hits));
  for (size_t b = 0; b < view.hits_by_block.size(); ++b) {
    if (b >= map.size() || map[b] != 2) continue;
    for (const HitEntry& hit : view.hits_by_block[b]) WriteHit(out, hit);
  }
  if (view.indx_files.size() > UINT32_MAX) return false;
  out.Le<uint32_t>(static_cast<uint32_t>(view.indx_files.size()));
  for (const FileNode& node : view.indx_files) {
    std::array<uint8_t, kNodeImageSize> image{};
    EncodeNodeImage(ImageOfNode(node), image);
    out.Bytes(image.data(), image.size());
    const std::u16string_view name = node.name ? std::u16string_view(*node.name) : u"";
    // A name too long for a save is written with length 0, so that node loads with an empty name.
    const bool fits = name.size() * 2 <= kSaveMaxNodeNameBytes;
    out.Le<uint32_t>(fits ? static_cast<uint32_t>(name.size() * 2) : 0);
    if (fits) out.Units(name);
  }
  return out.Finish();
}

// Reads the layout in file order and stops at the first damage with an error. Blocks, positions
// and hits are fitted to a device of deviceSectors sectors.
LoadScanSaveResult LoadScanSave(platform::InputFile& file, uint64_t deviceSectors,
                                const std::function<bool()>& stop) {
  Decoder in(file);
  const uint8_t* magic = in.Take(4);
  // Only the first three bytes of the magic are compared.
  if (!magic || std::memcmp(magic, "ZQD", 3) != 0) return Refuse("not a scan-save data file");
  LoadedScanSave save;
  const auto description_bytes = in.Le<uint32_t>();
  if (!description_bytes) return Refuse("truncated description");
  // The description length must be even, whole UTF-16 units, and within the limit.
  if (*description_bytes > kSaveMaxDescriptionBytes || *description_bytes % 2 != 0)
    return Refuse("description length out of range");
  const uint8_t* description = in.Take(*description_bytes);
  if (!description) return Refuse("truncated description");
  save.disk_description = UnitsOf(description, *description_bytes / 2);

  const auto map_bytes = in.Le<uint32_t>();
  if (!map_bytes) return Refuse("truncated block map");
  if (*map_bytes > kSaveMaxMapBytes) return Refuse("block map longer than 8 MiB");
  const uint8_t* map = in.Take(*map_bytes);
  if (!map) return Refuse("truncated block map");
  // Rounds up to whole blocks. A device one sector longer than 3 blocks gets 4 map bytes.
  const uint64_t device_blocks = (deviceSectors + kBlockSectors - 1) / kBlockSectors;
  if (device_blocks > kSaveMaxMapBytes) return Refuse("device too large for a save");
  save.block_map.assign(device_blocks, 0);
  // Every byte of the saved map must be 0, 1 or 2. Bytes past the device are checked and then
  // ignored, and a short map leaves the remaining blocks at 0.
  for (uint32_t b = 0; b < *map_bytes; ++b) {
    if (map[b] > 2) return Refuse("bad block-map byte");
    if (b < device_blocks) save.block_map[b] = map[b] == 2 ? 2 : 0;
  }

  const auto next = in.Le<uint64_t>();
  const auto range_start = in.Le<uint64_t>();
  const auto range_end = in.Le<uint64_t>();
  if (!next || !range_start || !range_end) return Refuse("truncated scan position");
  const uint64_t device_end = device_blocks * kBlockSectors;
  // The resume point and the range start are clamped to the device end and rounded down to a block
  // start.
  save.next_lba = std::min(*next, device_end) & ~(kBlockSectors - 1);
  save.range_start = std::min(*range_start, device_end) & ~(kBlockSectors - 1);
  // The range end is only clamped, not rounded, and it is never left below the range start.
  save.range_end = std::min(*range_end, device_end);
  if (save.range_end < save.range_start) save.range_end = save.range_start;

  const auto hit_count = in.Le<uint32_t>();
  if (!hit_count) return Refuse("truncated hit count");
  // Each hit needs at least its 18-byte head, so an impossible count is refused before any hit is
  // read.
  if (uint64_t{*hit_count} * kHitHeadBytes > in.Remaining())
    return Refuse("hit count exceeds the file");
  save.hits_by_block.assign(device_blocks, HitList{});
  for (uint32_t i = 0; i < *hit_count; ++i) {
    // The stop callback is asked every 4096 hits, starting with the first one.
    if (stop && i % 4096 == 0 && stop()) return Refuse("loading stopped");
    HitEntry hit;
    if (auto failure = ReadHit(in, hit)) return Refuse(failure->text);
    // A hit is kept only when its block lies on the device and is marked done. The others are read
    // in full, so the stream stays in step, and then counted as dropped.
    const uint64_t block = hit.lba / kBlockSectors;
    if (block >= device_blocks || save.block_map[block] != 2) {
      ++save.dropped_hits;
      continue;
    }
    save.hits_by_block[block].push_back(std::move(hit));
  }

  const auto node_count = in.Le<uint32_t>();
  if (!node_count) return Refuse("truncated node count");
  // Each node needs at least its image and the name length.
  if (uint64_t{*node_count} * kNodeMinBytes > in.Remaining())
    return Refuse("node count exceeds the file");
  save.indx_files.reserve(*node_count);
  for (uint32_t i = 0; i < *node_count; ++i) {
    const uint8_t* image_bytes = in.Take(kNodeImageSize);
    if (!image_bytes) return Refuse("truncated node");
    // Whether the image decoded is checked only after the name length is read. Either failure
    // gives "truncated node".
    const auto image = DecodeNodeImage({image_bytes, kNodeImageSize});
    const auto name_bytes = in.Le<uint32_t>();
    if (!image || !name_bytes) return Refuse("truncated node");
    // The name length must be even and within the limit, the same rule as the description.
    if (*name_bytes > kSaveMaxNodeNameBytes || *name_bytes % 2 != 0)
      return Refuse("node name length out of range");
    const uint8_t* name = in.Take(*name_bytes);
    if (!name) return Refuse("truncated node name");
    FileNode node = NodeFromImage(*image);
    node.name = UnitsOf(name, *name_bytes / 2);
    save.indx_files.push_back(std::move(node));
  }
  LoadScanSaveResult result;
  result.save = std::move(save);
  return result;
}

// Opens the file by path and loads it. The only error of its own is that the file cannot be
// opened.
LoadScanSaveResult LoadScanSave(std::u16string_view path, uint64_t deviceSectors,
                                const std::function<bool()>& stop) {
  auto file = platform::OpenInputFile(path);
  if (!file) {
    LoadScanSaveResult result;
    result.error = "cannot open the scan save";
    return result;
  }
  return LoadScanSave(*file, deviceSectors, stop);
}

// Copies at most what is left after at_. At the end it returns 0, which Decoder::Take treats as
// too few bytes.
size_t MemoryInputFile::Read(void* data, size_t bytes) {
  const size_t n = std::min(bytes, bytes_.size() - at_);
  if (n > 0) std::memcpy(data, bytes_.data() + at_, n);
  at_ += n;
  return n;
}

// Writes a copy of a save under a new description. Everything after the description passes to the
// sink unchanged and unparsed.
bool CopyScanSaveForDevice(platform::InputFile& from, std::u16string_view diskDescription,
                           const SaveSink& sink) {
  Decoder in(from);
  const uint8_t* magic = in.Take(4);
  // Unlike LoadScanSave, it needs all four magic bytes.
  if (!magic || std::memcmp(magic, "ZQD4", 4) != 0) return false;
  const auto old_bytes = in.Le<uint32_t>();
  // The old description is skipped, not read. Its length is checked only against the limit.
  if (!old_bytes || *old_bytes > kSaveMaxDescriptionBytes || !in.Skip(*old_bytes)) return false;
  const size_t units = std::min<size_t>(diskDescription.size(), kSaveMaxDescriptionBytes / 2);
  {
    // The Encoder is finished and dropped before the raw copy begins, so its buffered header
    // reaches the sink ahead of the copied bytes.
    Encoder out(sink);
    out.Bytes("ZQD4", 4);
    out.Le<uint32_t>(static_cast<uint32_t>(units * 2));
    out.Units(diskDescription.substr(0, units));
    if (!out.Finish()) return false;
  }
  // Passes on the rest in pieces of at most 8 MiB. Each Take pointer goes to the sink before the
  // next Take.
  while (in.Remaining() > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(in.Remaining(), kBufferBytes));
    const uint8_t* p = in.Take(piece);
    if (!p || !sink(p, piece)) return false;
  }
  return true;
}

}  // namespace salvor
