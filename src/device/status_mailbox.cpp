/*
 * A one-slot mailbox: a post copies its record in under the lock only while the slot's kind is 0,
 * and Take copies it out and zeroes the slot so that the next post can land.
 */
#include "device/status_mailbox.h"

namespace salvor {

bool StatusMailbox::PostBytes(const void* record, size_t bytes) {
  if (!record || bytes < sizeof(uint32_t) || bytes > kStatusRecordBytes) return false;
  uint32_t kind;
  std::memcpy(&kind, record, sizeof kind);
  // A record of kind 0 would leave the slot looking empty, so it is refused.
  if (kind == kStatusEmpty) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (record_.Kind() != kStatusEmpty) return false;
  std::memcpy(record_.bytes.data(), record, bytes);
  // Zeroing the tail means no bytes of an earlier, longer record remain for As to copy.
  std::memset(record_.bytes.data() + bytes, 0, kStatusRecordBytes - bytes);
  return true;
}

bool StatusMailbox::PostText(std::u16string_view caption, std::u16string_view text,
                             std::u16string_view further) {
  StatusMessage message;
  SetStatusField(message.caption, caption);
  SetStatusField(message.text, text);
  SetStatusField(message.further, further);
  return Post(message);
}

bool StatusMailbox::Take(StatusRecord& out) {
  std::lock_guard<std::mutex> guard(lock_);
  if (record_.Kind() == kStatusEmpty) return false;
  out = record_;
  record_.bytes.fill(0);
  return true;
}

void StatusMailbox::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  record_.bytes.fill(0);
}

}  // namespace salvor
