// The file filter: which found files match a name, size, date and state query, and the
// text form the command line gives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/packed_time.h"
#include "results/file_node.h"

namespace salvor {

class ResultSet;

struct FileFilter {
  enum class State : uint8_t { Any, Live, Deleted };

  std::u16string keywords;  // as typed: several separated by ";", "*" and "?" ignored
  uint32_t size_min_kb = 0;
  uint32_t size_max_kb = 0x8000000;   // 128 GiB
  PackedTime created_min = 0x420000;  // 1980-01-01 00:00:00
  PackedTime created_max = 0;
  PackedTime modified_min = 0x420000;
  PackedTime modified_max = 0;
  PackedTime accessed_min = 0x420000;  // kept and shown; a found file has no access time
  PackedTime accessed_max = 0;
  State state = State::Any;
};

// The record at start-up: every date up to today's, 23:59:59.
FileFilter DefaultFileFilter();

// A filter with its keyword list derived (SetFilter).
class ActiveFilter {
 public:
  ActiveFilter() : ActiveFilter(DefaultFileFilter()) {}
  explicit ActiveFilter(FileFilter filter) { SetFilter(std::move(filter)); }

  // Stores the record; the keywords are the pieces of its text between spaces after "*",
  // ";" and "?" became spaces.
  void SetFilter(FileFilter filter);
  const FileFilter& Filter() const { return filter_; }
  const std::vector<std::u16string>& Keywords() const { return keywords_; }

  // Whether a file passes: size in KiB, every keyword in the name (ASCII letters without
  // regard to case), the dates when the file has a creation time, and the state.
  bool Matches(const FileNode& file) const;

 private:
  FileFilter filter_;
  std::vector<std::u16string> keywords_;
};

// Marks FilterMatch on every live node of slots 3 and up (a directory when something
// below it matches) and answers whether the root of any slot from 3 up matches.
bool ApplyFilter(ResultSet& results, const ActiveFilter& filter);
// Slots from 4 up whose live root carries FilterMatch.
std::vector<uint32_t> MatchingSlots(const ResultSet& results);

// One field of the command line's filter, "KEY=VALUE":
//   name=TEXT        keywords as the filter dialog takes them ("*.jpg;holiday")
//   size=MIN-MAX     sizes with K, M or G (KiB, MiB, GiB; a bare number is KiB); either
//                    side may be left out ("-2M", "100K-")
//   created=FROM..TO dates YYYY-MM-DD, either side may be left out
//   modified=FROM..TO
//   state=live|deleted|any
// Fields the command line leaves out are open (every size and every time, including none).
// False with `error` set for a field it cannot read.
bool AddFilterField(FileFilter& filter, std::string_view field, std::string& error);
// The command line's starting record: every field open.
FileFilter OpenFileFilter();

}  // namespace salvor
