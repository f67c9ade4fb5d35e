// The status mailbox: one progress record that an operation's worker threads post and the
// progress display of that operation takes. A sender never waits: when the mailbox still
// holds a record, the new one is dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace salvor {

// Record kinds (the first u32 of every record; 0 means the mailbox is empty).
enum StatusKind : uint32_t {
  kStatusEmpty = 0,
  kStatusParseDone = 1,
  kStatusScanProgress = 2,
  kStatusCopy = 3,
  kStatusPrepare = 4,
  kStatusVolumeFound = 5,
  kStatusSaveLoad = 7,
  kStatusSaveWrite = 8,
  kStatusSaveHandle = 9,
  kStatusSorting = 10,
  kStatusMessage = 11,
  kStatusMp4Reassembly = 12,
  kStatusMtsScan = 13,
  kStatusCloning = 14,
};

// Room for the largest record of any kind: the message record (644 bytes) and the
// volume-found record with its mount point (778 bytes) are the largest today.
inline constexpr size_t kStatusRecordBytes = 1024;

// Kind 5: a volume found by the enumeration. The mount point follows the fields that the
// drive-letter form has; drive_letter stays 0 where volumes have no letter.
struct StatusVolumeFound {
  uint32_t kind = kStatusVolumeFound;
  uint32_t count = 0;  // volumes found so far
  char16_t drive_letter = 0;
  char16_t fs_name[128] = {};
  char16_t label[128] = {};
  char16_t mount_point[128] = {};
};

// Kind 11: a caption and two lines of text (the second omitted when empty).
struct StatusMessage {
  uint32_t kind = kStatusMessage;
  char16_t caption[64] = {};
  char16_t text[128] = {};
  char16_t further[128] = {};
};

// The raw bytes of one record as the mailbox holds it.
struct StatusRecord {
  std::array<uint8_t, kStatusRecordBytes> bytes{};

  uint32_t Kind() const {
    uint32_t kind;
    std::memcpy(&kind, bytes.data(), sizeof kind);
    return kind;
  }
  // Copies the record out as layout T; false when the kinds differ.
  template <class T>
  bool As(T& out) const {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= kStatusRecordBytes);
    T probe{};
    if (Kind() != probe.kind) return false;
    std::memcpy(&out, bytes.data(), sizeof(T));
    return true;
  }
};

// The mailbox of one operation: a scan owns one, as do a recovery run, a clone and the
// device enumeration. Every thread of the operation posts to it; the front end's timer
// takes from the mailbox of the operation it shows, so two operations never see each
// other's records.
class StatusMailbox {
 public:
  // Posts `bytes` (a record starting with a non-zero kind) when the mailbox is empty;
  // returns whether it was taken. Records longer than the mailbox are refused.
  bool PostBytes(const void* record, size_t bytes);

  template <class T>
  bool Post(const T& record) {
    static_assert(std::is_trivially_copyable_v<T>, "status records are plain bytes");
    static_assert(sizeof(T) <= kStatusRecordBytes, "status record larger than the mailbox");
    return PostBytes(&record, sizeof(T));
  }

  // Kind 11: posts a caption and two texts, each cut to its field.
  bool PostText(std::u16string_view caption, std::u16string_view text,
                std::u16string_view further = {});

  // Copies the record out and empties the mailbox; false when it was empty.
  bool Take(StatusRecord& out);
  // Empties the mailbox.
  void Clear();

 private:
  std::mutex lock_;
  StatusRecord record_;
};

// Copies `text` into a fixed field, cut to the field, the rest zeros.
template <size_t N>
void SetStatusField(char16_t (&field)[N], std::u16string_view text) {
  const size_t n = text.size() < N ? text.size() : N;
  if (n) std::memcpy(field, text.data(), n * sizeof(char16_t));
  std::memset(field + n, 0, (N - n) * sizeof(char16_t));
}
// The text of a fixed field: up to its first NUL or its end.
template <size_t N>
std::u16string StatusField(const char16_t (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::u16string(field, n);
}

}  // namespace salvor
