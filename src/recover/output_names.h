// Names of recovered files and folders. Names come from scanned disks and are outside
// input: each one is made into a single safe path component before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace salvor {

// Longest name most Linux file systems take, in bytes of UTF-8.
inline constexpr uint32_t kMaxNameBytes = 255;
// The numbered names " (1)" .. " (1023)" a clash tries first; numbering then goes on up to
// kLastClashNumber rather than replacing an earlier file.
inline constexpr uint32_t kClashNumbers = 1023;
inline constexpr uint32_t kLastClashNumber = 99999;

// One path component made from a name found on a disk: every ":" becomes a space; "/",
// NUL and unpaired surrogates become "_"; an empty name becomes "_", "." and ".." become
// "_" and "__"; a name longer than `maxBytes` of UTF-8 is shortened, keeping its
// extension.
std::u16string SafeComponent(std::u16string_view name, uint32_t maxBytes = kMaxNameBytes);

// The repair of a name the file system refused: every double quote, *, /, :, <, >, ?, \,
// |, control character and non-ASCII character outside U+4E00-U+9FA5 becomes a random
// decimal digit (one per character, a surrogate pair being one character). The result is
// then made safe as above.
std::u16string RepairComponent(std::u16string_view name, uint32_t maxBytes = kMaxNameBytes);

// The clash name number `n`: " (n)" inserted before the last "." (appended when there is
// none); the part before it is shortened so the whole fits in `maxBytes`. n = 0 gives
// the name itself (shortened likewise).
std::u16string NumberedName(std::u16string_view name, uint32_t n,
                            uint32_t maxBytes = kMaxNameBytes);

// `name` cut to at most `maxBytes` bytes of UTF-8 at a character boundary, its extension
// (a last "." part of at most 32 bytes after a non-empty stem) kept.
std::u16string ShortenName(std::u16string_view name, uint32_t maxBytes);

// Bytes of UTF-8 the name takes as a Linux path component.
size_t NameBytes(std::u16string_view name);

}  // namespace salvor
