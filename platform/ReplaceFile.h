#pragma once
// A file written whole or not at all: the bytes go to a new file beside it, every write checked,
// flushed to the disk (fsync) and closed, and only then renamed over the old one. A failure at
// any step removes the new file and leaves the old one as it was.
//
// NOTE: the new file is made with mode 0666 less the umask, not with the old file's mode, and a
// symbolic link at `path` is replaced by the file, not followed.
#include <string>

// Writes `bytes` to `path` as above. Returns 0 or the errno of the step that failed: ENOENT (no
// such directory), EACCES, EROFS, ENOSPC, EDQUOT, EFBIG, EIO, EISDIR (rename onto a directory)...
int ReplaceFile(const std::string& path, const std::string& bytes);
