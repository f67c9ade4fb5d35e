/*
 * Packs up to four naming texts into a shared FileAnnotation, each cut to the length of its slot.
 */
#include "carving/carved_hit.h"

namespace salvor {

std::shared_ptr<const FileAnnotation> BuildAnnotation(std::u16string_view a, std::u16string_view b,
                                                      std::u16string_view c,
                                                      std::u16string_view d) {
  // With all four empty the hit carries no annotation, and its name uses the sector and extension
  // alone.
  if (a.empty() && b.empty() && c.empty() && d.empty()) return nullptr;
  auto note = std::make_shared<FileAnnotation>();
  const std::array<std::u16string_view, 4> texts{a, b, c, d};
  for (size_t i = 0; i < texts.size(); ++i) {
    std::u16string_view text = texts[i].substr(0, FileAnnotation::kSlotUnits[i]);
    // Never leave half of a surrogate pair at the cut.
    if (!text.empty() && text.size() < texts[i].size() && text.back() >= 0xD800 &&
        text.back() <= 0xDBFF) {
      // Example: a 40-unit text whose 31st unit is a high surrogate keeps 30 units in slot 0.
      text.remove_suffix(1);
    }
    note->slots[i] = std::u16string(text);
  }
  return note;
}

}  // namespace salvor
