// Folders and files of the recovered tree, made only inside an open output folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace salvor {

// Opens or creates the folder for `name` (a name from a disk) inside `parent`: the safe
// form of the name first; when the file system refuses it, the repaired form; when that
// is taken by something that is not a folder (a file, a planted link), its numbered
// forms. nullptr when none can be made: the caller skips that branch.
std::unique_ptr<platform::OutputFolder> MakeOutputFolder(platform::OutputFolder& parent,
                                                         std::u16string_view name);

// Creates a new file for `name` inside `dir`, never replacing an existing entry: the safe
// name, else "name (1)", "name (2)", ... up to kLastClashNumber; when the file system
// refuses the name itself, the same with the repaired name. `created` gets the name
// actually used. nullptr when no name could be created.
std::unique_ptr<platform::OutputFile> CreateOutputFile(platform::OutputFolder& dir,
                                                       std::u16string_view name,
                                                       std::u16string& created);

}  // namespace salvor
