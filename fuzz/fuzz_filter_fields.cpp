// The command line's filter fields, one per line of the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "results/file_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace salvor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FileFilter filter = OpenFileFilter();
  std::string error;
  size_t start = 0;
  // Running while start equals the size passes one empty field after a final newline, or for empty
  // input; for "a\n" the fields are "a" then "", and start reaches 3.
  while (start <= text.size()) {
    // A missing newline gives npos, clamped to the size, so the last line runs to the end.
    const size_t end = std::min(text.find('\n', start), text.size());
    AddFilterField(filter, text.substr(start, end - start), error);
    start = end + 1;
  }
  ActiveFilter active(filter);
  FileNode node;
  node.name = u"Holiday.JPG";
  node.size = 5000;
  active.Matches(node);
  return 0;
}
