#pragma once
// How the server opens the files it writes and checks the folders and files
// it trusts: another local user must not be able to plant a file (or a link
// to one) where the server writes, nor read what it keeps private.
//
// Every error is 0 or a code that SystemErrorText turns into words: an errno
// value, or one of the ERROR_FILE_* / ERROR_FOLDER_* codes of error_texts.h.

#include <sys/stat.h>

#include <string>

#include "platform/error_texts.h"

namespace platform {

// Opens `path` for writing the one way every file of the server is opened:
//   - a symbolic link at the path is not followed (ELOOP);
//   - anything but a regular file is refused (ERROR_NOT_A_REGULAR_FILE), and
//     opening never blocks on a planted FIFO;
//   - a file owned by another user is refused (ERROR_FILE_NOT_OURS);
//   - one of ours whose mode allows more than 0600 is set to 0600.
// `flags` are what the caller needs of open(2): O_WRONLY or O_RDWR, with any
// of O_CREAT, O_EXCL, O_APPEND, O_TRUNC. O_TRUNC is applied only once the
// checks have passed, so a refused file is never emptied. A file it creates
// gets mode 0600. The descriptor is close-on-exec and blocking.
// 0 and the descriptor in `fd`, or an error code and -1 in `fd`.
int OpenPrivateFileForWriting(const std::string& path, int flags, int& fd);

// 0 when nothing is at the path or what is there (a link itself, not what it
// names) belongs to this user; ERROR_FILE_NOT_OURS otherwise, or the errno
// of a failed look. For a write that replaces the file without opening it.
int CheckReplaceable(const std::string& path);

// A folder the server keeps files in: 0 when it is a folder (a link to one
// is followed) owned by this user that neither group nor others may write;
// otherwise ENOENT, ENOTDIR, ERROR_FOLDER_NOT_OURS or
// ERROR_FOLDER_NOT_PRIVATE.
int CheckPrivateFolder(const std::string& path);

// What a read demands of a file besides being readable.
enum class CFileTrust {
    Any,      // whoever owns it
    Ours,     // owned by this user (ERROR_FILE_NOT_OURS)
    Private,  // ours, and neither group nor others may read or write it (ERROR_FILE_NOT_PRIVATE)
};
// The check of an open file's status against the trust; 0 or the code.
int CheckTrust(const struct stat& info, CFileTrust trust);

}  // namespace platform
