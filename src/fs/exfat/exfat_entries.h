// exFAT directory entries: the tests that recognise directory sectors, and the walk that
// assembles file entry sets (file, stream extension, names) from directory data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace salvor {

// A volume-label entry: type 0x83 or 0x03, fewer than 16 characters, none of them NUL,
// and zeros behind them to the end of the entry. `entry` holds at least 32 bytes.
bool IsExfatLabelEntry(std::span<const uint8_t> entry);
// The start of a root directory: label, allocation bitmap, up-case table, then entry sets.
bool IsExfatRootStart(std::span<const uint8_t> sector);
// Whether slots `firstSlot`..15 of a 512-byte sector read as directory entries holding at
// least one complete entry set (or a lone set cut by the sector's edges).
bool IsExfatDirEntries(size_t firstSlot, std::span<const uint8_t> sector);
// A sector filled with the pieces of a single entry set.
bool IsLooseExfatSet(std::span<const uint8_t> sector);

// The packed local time of an exFAT timestamp (time word, date word); 0 for an empty one.
uint32_t ExfatPackedTime(uint16_t time, uint16_t date);

// One assembled entry set.
struct ExfatEntrySet {
  bool deleted = false;    // the file entry is 0x05
  bool directory = false;  // attribute 0x10
  bool has_stream = false;
  uint8_t stream_flags = 0;  // general secondary flags of the stream entry
  uint32_t first_cluster = 0;
  uint64_t size = 0;  // ValidDataLength
  uint32_t created = 0;
  uint32_t modified = 0;
  std::u16string name;
};

enum class ExfatWalkMode {
  kDirectory,  // the parser: unknown types are passed over, type 0 ends the walk
  kRun,        // found directory runs: the walk ends at the first type it does not know
};

// Walks at most data.size() / 32 entries and calls `onSet` for each finished set; a
// false return ends the walk. Returns the number of entries walked (in kRun mode: those
// of known types before the walk ended).
size_t WalkExfatEntrySets(std::span<const uint8_t> data, ExfatWalkMode mode,
                          const std::function<bool(const ExfatEntrySet&)>& onSet);

}  // namespace salvor
