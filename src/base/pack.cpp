/*
 * Computes an MD5 digest as upper-case hex through OpenSSL's EVP interface, and reads a ZIP
 * archive held in memory through minizip's 64-bit I/O callback table. Open moves the bytes into an
 * Impl, whose MemorySource is the opaque pointer every callback receives; each stream minizip
 * opens gets its own heap MemoryStream cursor over those shared bytes, deleted by CloseMemory.
 * Listing and reading walk the central directory with minizip's single cursor, so every walk holds
 * the Impl mutex. Whole and partial reads both go through ReadEntryStart, which checks the
 * declared size as it inflates.
 */
#include "base/pack.h"

#include <openssl/evp.h>
#include <unzip.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/strings.h"

namespace salvor {

// The one-shot EVP_Digest must succeed and yield exactly 16 bytes; any other outcome gives nullopt
// rather than a short string.
std::optional<std::string> Md5Hex(std::span<const uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
      length != 16) {
    return std::nullopt;
  }
  // Each byte becomes two digits, high nibble first: the byte 0x3F gives "3F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(32);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

namespace {

// The archive bytes, shared by every stream minizip opens on them.
struct MemorySource {
  // Owned by Impl, and the destructor closes the minizip handle before Impl is freed, so the bytes
  // outlive every stream.
  std::vector<uint8_t> bytes;
};

// position is a byte offset into source->bytes; SeekMemory never sets it past the end.
struct MemoryStream {
  const MemorySource* source = nullptr;
  uint64_t position = 0;
};

// The file name is ignored; opaque is the MemorySource that Open registered.
voidpf ZCALLBACK OpenMemory(voidpf opaque, const void*, int mode) {
  // The pack is read-only: a request to write or create is refused.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  auto* stream = new MemoryStream;
  stream->source = static_cast<const MemorySource*>(opaque);
  return stream;
}

// Copies the smaller of the request and what remains. With 100 bytes, position 90 and a 64-byte
// request, 10 bytes are copied and position becomes 100; at or past the end it returns 0.
uLong ZCALLBACK ReadMemory(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<MemoryStream*>(stream);
  const uint64_t total = s->source->bytes.size();
  if (s->position >= total) return 0;
  const uint64_t n = std::min<uint64_t>(size, total - s->position);
  std::memcpy(buf, s->source->bytes.data() + s->position, n);
  s->position += n;
  return static_cast<uLong>(n);
}

// Every write reports zero bytes written.
uLong ZCALLBACK WriteMemory(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T ZCALLBACK TellMemory(voidpf, voidpf stream) {
  return static_cast<MemoryStream*>(stream)->position;
}

// With 100 bytes, SEEK_CUR from 90 by 20 fails because 90 exceeds 100 - 20, while SEEK_END by 0
// lands on 100.
long ZCALLBACK SeekMemory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<MemoryStream*>(stream);
  const uint64_t total = s->source->bytes.size();
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      base = 0;
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      base = s->position;
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      base = total;
      break;
    default:
      return -1;
  }
  // Positions past the end are refused, so a wrapped-around sum cannot slip through.
  if (offset > total || base > total - offset) return -1;
  s->position = base + offset;
  return 0;
}

int ZCALLBACK CloseMemory(voidpf, voidpf stream) {
  delete static_cast<MemoryStream*>(stream);
  return 0;
}

// Reports no pending error for any stream.
int ZCALLBACK ErrorMemory(voidpf, voidpf) {
  return 0;
}

// Folds only A-Z, so any other byte, including every UTF-8 multibyte byte, must match exactly:
// "Data/A.txt" matches "data/a.TXT".
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The address of source is minizip's opaque pointer, which stays valid because Impl lives on the
// heap and is never moved.
struct MemoryZip::Impl {
  MemorySource source;
  unzFile file = nullptr;
  // Guards file, whose cursor position is shared state between calls.
  std::mutex mutex;

  // The name of the entry under minizip's cursor.
  std::optional<std::string> CurrentName(unz_file_info64& info) {
    // The record first, for the name's length, so that listing a large archive does not
    // clear 64 KiB per entry.
    if (unzGetCurrentFileInfo64(file, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
      return std::nullopt;
    // One byte beyond the name's length, capped at 0xFFFF, leaves room for the terminator minizip
    // writes: a 10-byte name gets an 11-byte buffer.
    std::string name(std::min<size_t>(info.size_filename, 0xFFFF) + 1, '\0');
    if (unzGetCurrentFileInfo64(file, &info, name.data(), static_cast<uLong>(name.size()), nullptr,
                                0, nullptr, 0) != UNZ_OK) {
      return std::nullopt;
    }
    // Drops the terminator slot; a name longer than the cap keeps only its first 65,535 bytes.
    name.resize(std::min<size_t>(info.size_filename, name.size() - 1));
    return name;
  }
};

MemoryZip::MemoryZip(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// unzClose calls CloseMemory while impl_ and its bytes still exist.
MemoryZip::~MemoryZip() {
  if (impl_ && impl_->file) unzClose(impl_->file);
}

std::unique_ptr<MemoryZip> MemoryZip::Open(std::vector<uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  impl->source.bytes = std::move(bytes);
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenMemory;
  functions.zread_file = ReadMemory;
  functions.zwrite_file = WriteMemory;
  functions.ztell64_file = TellMemory;
  functions.zseek64_file = SeekMemory;
  functions.zclose_file = CloseMemory;
  functions.zerror_file = ErrorMemory;
  functions.opaque = &impl->source;
  // If this fails, impl and the moved bytes are freed on return.
  impl->file = unzOpen2_64("memory", &functions);
  if (!impl->file) return nullptr;
  return std::unique_ptr<MemoryZip>(new MemoryZip(std::move(impl)));
}

// The walk stops at the first record whose name cannot be read and returns the names before it; an
// empty archive gives an empty list.
std::vector<std::string> MemoryZip::EntryNames() {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> names;
  for (int rc = unzGoToFirstFile(impl_->file); rc == UNZ_OK; rc = unzGoToNextFile(impl_->file)) {
    unz_file_info64 info{};
    auto name = impl_->CurrentName(info);
    if (!name) break;
    names.push_back(std::move(*name));
  }
  return names;
}

// The stored names are compared as raw bytes with the UTF-8 form of name.
std::optional<std::vector<uint8_t>> MemoryZip::ReadEntry(std::u16string_view name) {
  return ReadEntry(Utf16ToUtf8(name));
}

std::vector<MemoryZip::EntryInfo> MemoryZip::Entries() {
  std::lock_guard lock(impl_->mutex);
  std::vector<EntryInfo> entries;
  for (int rc = unzGoToFirstFile(impl_->file); rc == UNZ_OK; rc = unzGoToNextFile(impl_->file)) {
    unz_file_info64 info{};
    auto name = impl_->CurrentName(info);
    if (!name) break;
    // dosDate and flag are narrowed to the 32- and 16-bit fields of EntryInfo.
    entries.push_back({std::move(*name), info.compressed_size, info.uncompressed_size,
                       static_cast<uint32_t>(info.dosDate), static_cast<uint16_t>(info.flag)});
  }
  return entries;
}

// With SIZE_MAX no entry within kMaxZipEntrySize reaches the cut-off, so every read gets the full
// size and CRC checks.
std::optional<std::vector<uint8_t>> MemoryZip::ReadEntry(std::string_view name) {
  return ReadEntryStart(name, SIZE_MAX);
}

std::optional<std::vector<uint8_t>> MemoryZip::ReadEntryStart(std::string_view name, size_t limit) {
  std::lock_guard lock(impl_->mutex);
  unzFile file = impl_->file;
  unz_file_info64 info{};
  bool found = false;
  for (int rc = unzGoToFirstFile(file); rc == UNZ_OK; rc = unzGoToNextFile(file)) {
    auto current = impl_->CurrentName(info);
    // An unreadable record aborts the search instead of being skipped.
    if (!current) return std::nullopt;
    if (SameNameIgnoringCase(*current, name)) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  // Bit 0 of the flag marks an encrypted entry; both cases are refused before any inflating.
  if ((info.flag & 1) != 0 || info.uncompressed_size > kMaxZipEntrySize) return std::nullopt;
  // The cursor still rests on the matched entry, because the loop broke there.
  if (unzOpenCurrentFile(file) != UNZ_OK) return std::nullopt;

  // The buffer grows with the data actually inflated, so a forged size field cannot make
  // us reserve a gigabyte up front.
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(info.uncompressed_size, 1u << 20)));
  std::vector<uint8_t> chunk(1u << 16);
  bool ok = true;
  for (;;) {
    const int n = unzReadCurrentFile(file, chunk.data(), static_cast<unsigned>(chunk.size()));
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // More inflated data than declared means the entry is damaged.
    if (out.size() + static_cast<size_t>(n) > info.uncompressed_size) {
      ok = false;
      break;
    }
    // With limit 100, 64 bytes already held and a 64-byte chunk, 36 are taken and the loop ends at
    // 100.
    const size_t take = std::min<size_t>(static_cast<size_t>(n), limit - out.size());
    out.insert(out.end(), chunk.begin(), chunk.begin() + take);
    if (out.size() == limit) break;
  }
  // A cut read returns without the CRC check, since the entry was not read to its end; if limit
  // equals the declared size, the full checks below apply.
  if (ok && out.size() == limit && limit < info.uncompressed_size) {
    unzCloseCurrentFile(file);
    return out;
  }
  // Closing checks the CRC once the whole entry has been read.
  const int close_rc = unzCloseCurrentFile(file);
  // A stream that ends short of the declared size fails even when closing succeeds.
  if (!ok || close_rc != UNZ_OK || out.size() != info.uncompressed_size) return std::nullopt;
  return out;
}

}  // namespace salvor
