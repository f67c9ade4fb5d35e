// Helpers shared by the Linux platform files; not part of the platform interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace salvor::platform::native {

// The UTF-8 form of an engine path, or nullopt when it holds a NUL (which would silently
// cut the path short at the system call).
std::optional<std::string> PathArg(std::u16string_view path);

// The user's home folder ($HOME, else the password database); "" when unknown.
std::string HomeFolder();

// Creates `path` and any missing parents with mode 0700; true when it exists as a folder.
bool MakeFolders(const std::string& path);

// Decodes the octal escapes (\040 and friends) of /proc/self/mountinfo fields.
std::string UnescapeMountField(std::string_view field);

}  // namespace salvor::platform::native
