#pragma once

#include <string>

namespace p2p {

// Writes text to a temporary file in the same folder as path and renames it
// over path, so that a reader (or another engine writing the same file)
// never sees a half-written file. With sync the bytes reach the disk before
// the rename, so that a crash leaves the old file or the new one whole, and
// the folder is synced after it. False (errno set) when nothing was
// replaced; the old file, if any, then stays as it was. The temporary file
// is path + "." + six characters (removeStaleTemporaries).
bool writeFileAtomically(const std::string& path, const std::string& text, bool sync = false);

// Removes temporary files of writeFileAtomically for path that a crashed
// writer left beside it. Only for files no other process writes at the
// same time. The number removed.
int removeStaleTemporaries(const std::string& path);

}  // namespace p2p
