/*
 * Orders a listing of node numbers by building one sort record per number, sorting the records
 * with std::sort and writing the numbers back in place. Numbers the resolver cannot resolve form a
 * group after every resolved one; descending order reverses the whole sorted vector, so those
 * entries then come first.
 */
#include "results/listing_order.h"

#include <algorithm>
#include <string>

namespace salvor {

namespace {

// Sort keys computed once per entry, so the comparison is a plain strict weak ordering:
// folding before comparing keeps "A" == "a" consistent with "_" < "a".
struct Entry {
  uint32_t number = 0;
  // For Size, Created and Modified every resolved node stays in group 0, so directories and files
  // mix by value; only Name separates them.
  uint8_t group = 0;  // 0 directories, 1 files, 2 gone
  uint64_t value = 0;
  std::u16string name;
};

}  // namespace

void SortListing(std::vector<uint32_t>& list, SortKey key, bool ascending,
                 const ListingResolver& resolve) {
  std::vector<Entry> entries;
  entries.reserve(list.size());
  for (uint32_t number : list) {
    Entry entry;
    entry.number = number;
    const FileNode* node = resolve ? resolve(number) : nullptr;
    if (!node) {
      entry.group = 2;
    } else {
      switch (key) {
        case SortKey::Name:
          entry.group = node->IsDir() ? 0 : 1;
          entry.name = node->name.value_or(u"");
          // Only A to Z are folded, so u"Readme" becomes u"readme" and sorts before u"readme.txt",
          // a prefix being the smaller string.
          for (char16_t& c : entry.name)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
          break;
        case SortKey::Size:
          entry.value = node->size;
          break;
        case SortKey::Created:
          entry.value = node->created;
          break;
        case SortKey::Modified:
          entry.value = node->modified;
          break;
      }
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [key](const Entry& a, const Entry& b) {
    if (a.group != b.group) return a.group < b.group;
    if (key == SortKey::Name) return a.name < b.name;
    return a.value < b.value;
  });
  if (!ascending) std::reverse(entries.begin(), entries.end());
  for (size_t i = 0; i < entries.size(); ++i) list[i] = entries[i].number;
}

}  // namespace salvor
