// The text of a Word 97-2003 document from its piece table.
#include "base/le_bytes.h"
#include "carving/docs/compound_file.h"
#include "carving/docs/document_text.h"

namespace salvor::docs {

namespace {

constexpr uint64_t kOutputBytes = kWordTextUnits * 2;  // 32,768
constexpr uint64_t kEnoughBytes = kOutputBytes / 2;    // a piece that reaches this is the last

// Control characters other than TAB, LF and CR become spaces; a run of CRs becomes one CR
// LF. Paragraph marks double in size, so the result is cut again to the output limit,
// never between a CR and its LF.
std::u16string Cleaned(const std::u16string& raw) {
  std::u16string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char16_t c = raw[i];
    if (c == u'\r') {
      if (i > 0 && raw[i - 1] == u'\r') continue;
      text += u"\r\n";
      continue;
    }
    if (c < 0x20 && c != u'\t' && c != u'\n') c = u' ';
    text.push_back(c);
  }
  if (text.size() > kWordTextUnits) {
    text.resize(kWordTextUnits);
    if (text.back() == u'\r') text.pop_back();
  }
  return text;
}

}  // namespace

std::optional<std::u16string> ReadWordText(Bytes data) {
  const std::optional<CompoundFile> file = OpenCompoundFile(data);
  if (!file) return std::nullopt;
  const auto word = FindCompoundStream(*file, u"WordDocument");
  if (!word) return std::nullopt;
  auto table = FindCompoundStream(*file, u"1Table");
  if (!table) table = FindCompoundStream(*file, u"0Table");
  if (!table) return std::nullopt;

  const uint64_t fc_clx = Le32(*word, 418);
  if (word->size() < 422 || table->size() < fc_clx + 9) return std::nullopt;
  const uint32_t lcb = Le32(*table, fc_clx + 1);
  const uint64_t pieces = (lcb - 4u) / 12u;
  if (pieces == 0) return std::nullopt;
  const uint64_t positions = fc_clx + 5;
  const uint64_t descriptors = positions + (pieces + 1) * 4;

  std::u16string raw;
  const Bytes stream(*word);
  for (uint64_t i = 0; i < pieces; ++i) {
    const uint64_t descriptor = descriptors + i * 8;
    if (descriptor + 8 > table->size() || positions + (i + 2) * 4 > table->size()) break;
    const uint64_t held = raw.size() * 2;
    if (held >= kOutputBytes) break;
    uint64_t count = static_cast<uint32_t>(Le32(*table, positions + (i + 1) * 4) -
                                           Le32(*table, positions + i * 4));
    bool last = i + 1 == pieces;
    if (count * 2 > kOutputBytes - held) {
      count = (kOutputBytes - held) / 2;
      last = true;
    }
    const uint32_t fc = Le32(*table, descriptor + 2);
    const uint64_t offset = fc & 0x3FFFFFFFu;
    if (fc & 0x40000000u) {
      const uint64_t at = offset / 2;
      if (at + count > stream.size()) break;
      for (uint64_t k = 0; k < count; ++k) raw.push_back(stream[at + k]);
    } else {
      if (offset + count * 2 > stream.size()) break;
      for (uint64_t k = 0; k < count; ++k)
        raw.push_back(static_cast<char16_t>(Le16(stream, offset + 2 * k)));
    }
    if (last || raw.size() * 2 >= kEnoughBytes) break;
  }
  if (raw.empty()) return std::nullopt;
  return Cleaned(raw);
}

}  // namespace salvor::docs
