// The pack builder's work, shared by the build-time tool and the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace salvor::tools {

// Whether a file of the resources folder stays out of the pack (Base.dat at the top,
// READMEs, build files, hidden files).
bool ExcludedFromPack(const std::filesystem::path& relative);

// The pack's entry names: every included regular file under `root`, '/'-separated,
// sorted. False when the folder cannot be listed.
bool ListPackEntries(const std::filesystem::path& root, std::vector<std::string>& entries,
                     std::string& error);

// Zips the entries of `root` (fixed time stamps, in `entries` order) and scrambles the
// archive with `mask`. `scratch` is a temporary file the ZIP writer needs; it is removed.
bool BuildPack(const std::filesystem::path& root, const std::vector<std::string>& entries,
               uint16_t mask, const std::filesystem::path& scratch, std::vector<uint8_t>& pack,
               std::string& error);

// 32 upper-case hexadecimal digits, or "" when the digest cannot be computed.
std::string PackMd5(const std::vector<uint8_t>& pack);

// The text of the generated header with the pack's size and digest.
std::string DigestHeader(uint64_t size, const std::string& md5);

}  // namespace salvor::tools
