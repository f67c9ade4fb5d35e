// The checks of a tar header block shared by the signature match and the size rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace salvor::size_rules {

// Whether the 512 bytes are a POSIX ("ustar") header whose checksum is right.
bool IsTarHeader(std::span<const uint8_t> block);

// The member's data size from the header's size field (octal, or base-256 when its first
// byte has the high bit set); nothing when the field is malformed.
std::optional<uint64_t> TarMemberSize(std::span<const uint8_t> block);

}  // namespace salvor::size_rules
