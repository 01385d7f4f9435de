#pragma once
// Whole-file reads and atomic whole-file writes: the one place the program's
// files (the stored settings, the seed, the journal, the key container) are
// read and put on disk.

#include <string>

#include "platform/private_file.h"

namespace platform {

// Whether a read goes through a symbolic link at the path.
enum class CFollowLinks { Yes, No };
// Whether a write replaces a file already at the path.
enum class CPlacement { Replace, OnlyIfAbsent };

// 0 and the whole content, or an error code (ENOENT when there is no file,
// ELOOP for a link that is not followed, the trust's code for a file it does
// not allow). On a failure the content is left alone; every copy of what was
// read is wiped before it is freed, since a key file may be among them.
int ReadWholeFile(const std::string& path, std::string& content, CFollowLinks links = CFollowLinks::Yes,
                  CFileTrust trust = CFileTrust::Any);

// Writes a temporary file beside the target with the mode, flushes it and
// puts it in place, so a reader sees the old file or the new one, never half
// of one: over the target, or (OnlyIfAbsent) only where there is none, EEXIST
// otherwise. The temporary file is made new with OpenPrivateFileForWriting; a
// target that belongs to another user is refused (ERROR_FILE_NOT_OURS) and
// left alone. No temporary file stays after a failure. 0 or an error code.
int WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode,
                        CPlacement placement = CPlacement::Replace);

// A new private file beside `path`, named `path` + "." + 8 random letters
// (never an existing one), open for writing; its name in `temp`. 0 or an
// error code.
int MakeTemporaryFile(const std::string& path, std::string& temp, int& fd);

// Flushes the directory's entries (a rename or an unlink in it); a directory
// that cannot be opened is passed over.
void SyncDirectory(const std::string& directory);

}  // namespace platform
