#include "device/status_mailbox.h"

#include <mutex>

namespace salvor {

namespace {

// Never destroyed: a worker still posting at exit must not meet a destroyed lock.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): one mailbox for the
// process, which every worker writes and the front end's timer reads.
std::mutex& MailboxLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
StatusRecord& Mailbox() {
  static StatusRecord* record = new StatusRecord;
  return *record;
}
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

bool PostStatusBytes(const void* record, size_t bytes) {
  if (!record || bytes < sizeof(uint32_t) || bytes > kStatusRecordBytes) return false;
  uint32_t kind;
  std::memcpy(&kind, record, sizeof kind);
  if (kind == kStatusEmpty) return false;
  std::lock_guard<std::mutex> guard(MailboxLock());
  StatusRecord& box = Mailbox();
  if (box.Kind() != kStatusEmpty) return false;
  std::memcpy(box.bytes.data(), record, bytes);
  std::memset(box.bytes.data() + bytes, 0, kStatusRecordBytes - bytes);
  return true;
}

bool TakeStatusRecord(StatusRecord& out) {
  std::lock_guard<std::mutex> guard(MailboxLock());
  StatusRecord& box = Mailbox();
  if (box.Kind() == kStatusEmpty) return false;
  out = box;
  box.bytes.fill(0);
  return true;
}

void ClearStatusMailbox() {
  std::lock_guard<std::mutex> guard(MailboxLock());
  Mailbox().bytes.fill(0);
}

bool PostStatus(std::u16string_view caption, std::u16string_view text,
                std::u16string_view further) {
  StatusMessage message;
  SetStatusField(message.caption, caption);
  SetStatusField(message.text, text);
  SetStatusField(message.further, further);
  return PostStatusRecord(message);
}

}  // namespace salvor
