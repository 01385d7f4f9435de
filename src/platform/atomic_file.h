#pragma once
// Whole-file reads and atomic whole-file writes: the one place the program's
// files (the stored settings, the seed, the journal, the key container) are
// read and put on disk.

#include <string>
#include <vector>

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
// It never blocks (a FIFO is refused before a byte is read) and reads only a
// regular file (ERROR_NOT_A_REGULAR_FILE otherwise).
int ReadWholeFile(const std::string& path, std::string& content, CFollowLinks links = CFollowLinks::No,
                  CFileTrust trust = CFileTrust::Ours);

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

// The steps of a rewrite of one's own (the journal's): after
// MakeTemporaryFile, the rename over the target (both in one folder), the
// removal of a file, and the flush of the folder's entries. Each goes
// through the checked folder's descriptor when the path is in one, as every
// call of this file and of private_file.h does. 0 or the errno.
int RenameFile(const std::string& from, const std::string& to);
int RemoveFile(const std::string& path);
int SyncFolder(const std::string& folder);

// Removes what a write to `path` killed before its rename left beside it:
// the temporary files of exactly WriteFileAtomically's form (the target's
// name, a dot and 8 letters or digits), and only regular files of ours. The
// names removed are added to `removed`; 0 or the first error.
int RemoveUnfinishedWrites(const std::string& path, std::vector<std::string>& removed);

}  // namespace platform
