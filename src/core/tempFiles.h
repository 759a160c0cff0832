#pragma once

// Temporary files: work that produces a file (a recording, a download, a
// report, a capture package) writes it under a fresh name in this user's
// temporary folder and moves it into its final place only once it is whole.
//
// The system's temporary folder is shared by every user here, so the files
// live in a private folder inside it ("gravelume-<uid>", mode 0700, checked
// to be a real folder owned by this user), and each name is taken by creating
// the file exclusively: nobody else can plant, read or swap a file there.

#include "core/localData.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qdx::core
{

// <system temporary folder>/gravelume-<uid>, made (mode 0700) when missing.
// The system folder is $TMPDIR or /tmp (std::filesystem::temp_directory_path).
// Throws std::filesystem::filesystem_error ("temp_directory_path") when there
// is none, and std::system_error when the name is taken by something that is
// not a folder of this user's (a file, a link, another user's folder); a
// folder of this user's that others may enter is made private again.
std::filesystem::path getPrivateTempFolder();

// A new path in the private folder: a fresh version-7 identifier, "-" and the
// suffix (such as "capture.wav"). The file is created, empty and exclusively,
// so the name is this caller's; whoever holds the path removes the file.
// Throws std::invalid_argument for a suffix holding '/' or a NUL character,
// and what getPrivateTempFolder or the creation throws.
std::string makeTempFilePath(std::string_view suffix);

// A fresh path in the private folder, named as makeTempFilePath names them,
// for a file the caller creates exclusively itself (ExclusiveFile) and
// removes when it fails. Throws like makeTempFilePath; creates no file.
std::string newTempFilePath(std::string_view suffix);

// Moves the temporary file to finalPath (its parent folders made as needed),
// replacing a file there, and empties temp.path. Across file systems the file
// is copied to a new file beside finalPath, synced, renamed over it and the
// original removed, so finalPath never holds a partial copy. An empty
// temp.path moves nothing. Throws std::filesystem::filesystem_error
// ("create_directories", "rename") or std::system_error (copy failures);
// temp keeps its path and file then.
LocalDataRef moveTempFileIntoPlace(LocalDataTempRef& temp, const std::string& finalPath);

// Writes text unchanged (no line-end translation) into a new temporary file
// and returns its path. Every write is checked: on failure (a full disk) the
// file is removed and std::system_error thrown.
std::string writeTextToTempFile(std::string_view suffix, std::string_view text);

} // namespace qdx::core
