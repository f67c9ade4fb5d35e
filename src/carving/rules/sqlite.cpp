#include "carving/rules/rule_bytes.h"
#include "carving/rules/rules.h"

namespace salvor::size_rules {

namespace {

constexpr uint64_t kMaxSize = uint64_t{1} << 40;

}  // namespace

// An SQLite database: page size times the page count of its header. The count is trusted
// only when the header says it is current (the "version valid for" number equals the
// change counter); older writers left it stale, and such a file has no size of its own.
uint32_t Sqlite(CarvedHit& hit, const HitData& data) {
  std::span<const uint8_t> b;
  const uint32_t read = ViewAt(hit, data, 0, 100, b);
  if (read != kHitBytesRead) return StatusOfRead(read);
  if (!BytesAre(b, 0, std::string_view("SQLite format 3\0", 16))) return kHitRejected;
  const uint32_t raw_page = Be16(b, 16);
  const uint64_t page = raw_page == 1 ? 65536 : raw_page;
  const uint64_t pages = Be32(b, 28);
  const bool power_of_two = page >= 512 && (page & (page - 1)) == 0;
  if (!power_of_two || pages == 0 || Be32(b, 92) != Be32(b, 24)) return kHitRejected;
  if (pages > kMaxSize / page) return kHitRejected;
  hit.size = page * pages;
  return kHitSized;
}

}  // namespace salvor::size_rules
