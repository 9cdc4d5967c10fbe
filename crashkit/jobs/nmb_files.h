#pragma once

// File helpers of the kit: the user's data folder (the platform's
// "Application Support"), folders made 0700, files written atomically
// (a synced temporary file renamed over the old one, so that a reader, or
// the next process after a kill, sees the old or the new file whole), and a
// removal that never follows a symbolic link.

#include <optional>
#include <string>

namespace crashkit {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share;
// empty when neither is known.
std::string nmbApplicationSupportDirectory();

// Makes the folder and its missing parents with mode 0700 (existing ones
// keep theirs). False with errno's text in err on failure.
bool nmbMakeFolders(const std::string& path, std::string* err = nullptr);

// Prefix of the temporary files of nmbWriteFileAtomically.
inline constexpr const char* kNmbTempPrefix = ".nimbra-tmp-";

// Writes the bytes to path through a temporary file in the same folder
// (mode 0600), synced, renamed over path, the folder synced.
bool nmbWriteFileAtomically(const std::string& path, const std::string& bytes,
                            std::string* err = nullptr);

// The file's bytes; none when it cannot be read.
std::optional<std::string> nmbReadFile(const std::string& path);

// Removes the temporary files that a killed writer left in the folder.
void nmbRemoveStaleTemporaries(const std::string& folder);

// Removes the entry `name` of the open folder dirfd and, when it is a folder
// (never through a link), everything below it. False when something could
// not be removed.
bool nmbRemoveTreeAt(int dirfd, const std::string& name, std::string* err = nullptr);

}  // namespace crashkit
