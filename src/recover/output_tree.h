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

// A new file in `dir` under a temporary name of its own (`temp` gets it), to be written and
// then given its name with CommitOutputFile, so an interrupted copy never sits under the
// name of the file it copies. nullptr with `error` set when nothing can be created there.
std::unique_ptr<platform::OutputFile> CreatePartFile(platform::OutputFolder& dir,
                                                     std::u16string& temp, int& error);

// Gives the written file `temp` the name CreateOutputFile would choose for `name`, never
// replacing an existing entry. `created` gets the name; false when none could be given.
bool CommitOutputFile(platform::OutputFolder& dir, const std::u16string& temp,
                      std::u16string_view name, std::u16string& created);

}  // namespace salvor
