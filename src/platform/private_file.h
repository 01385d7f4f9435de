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
#include "platform/unique_fd.h"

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
// The same for the file `name` in the folder open as `dir` (or AT_FDCWD).
int OpenPrivateFileAt(int dir, const std::string& name, int flags, int& fd);

// 0 when nothing is at the path or what is there (a link itself, not what it
// names) belongs to this user; ERROR_FILE_NOT_OURS otherwise, or the errno
// of a failed look. For a write that replaces the file without opening it.
int CheckReplaceable(const std::string& path);
int CheckReplaceableAt(int dir, const std::string& name);

// A folder the server keeps files in: 0 when it is a folder (a link at the
// path is refused, ELOOP, never followed) owned by this user that neither
// group nor others may write; otherwise ENOENT, ENOTDIR, ELOOP,
// ERROR_FOLDER_NOT_OURS or ERROR_FOLDER_NOT_PRIVATE.
int CheckPrivateFolder(const std::string& path);

// The configuration and data folders, checked once at start-up the way ssh
// checks a key's path: the folder itself must be this user's or root's and
// writable by no one else; every folder above it must be this user's or
// root's, and writable by no one else unless its sticky bit keeps others
// from renaming what is ours in it (as /tmp has). A missing folder is made
// (0700) only after what stands above it has passed. A link on the way is
// followed, and where it leads is what is checked.
// The folder's descriptor is kept: from then on every open of a file
// directly in it, by the path-based calls here and in atomic_file.h, goes
// through that descriptor, so the folder cannot be swapped after the check.
// 0, or ERROR_FOLDER_NOT_OURS, ERROR_FOLDER_NOT_PRIVATE or an errno value,
// with the folder at fault in `faulty`.
int OpenCheckedFolder(const std::string& path, std::string& faulty);
// Lets go of the descriptors OpenCheckedFolder kept (at exit).
void CloseCheckedFolders();

// Where a path's file is reached: `dir` is a descriptor of its checked
// folder (owned by `folder`) and `name` the file's own name, or `dir` is
// AT_FDCWD and `name` the whole path when its folder was never checked.
struct CFileLocation {
    CUniqueFd folder;
    int dir = -1;
    std::string name;
};
CFileLocation LocateFile(const std::string& path);
// The same for a folder itself: its checked descriptor, or the path opened.
// -1 in `dir` when it cannot be opened.
CFileLocation LocateFolder(const std::string& folder);

// What a read demands of a file besides being a regular file.
enum class CFileTrust {
    Any,       // whoever owns it
    Ours,      // owned by this user (ERROR_FILE_NOT_OURS)
    Tightened, // ours, and a looser mode than 0600 is set to 0600 before a byte is read
    Private,   // ours, and neither group nor others may read or write it (ERROR_FILE_NOT_PRIVATE)
    Mounted,   // as Private, but root's will do too (a secrets mount puts root's file there)
};
// The check of an open file's status against the trust; 0 or the code.
int CheckTrust(const struct stat& info, CFileTrust trust);

// The folder a path names its file in: what stands before its last '/',
// "/" for a file at the root, "." for a bare name.
std::string FolderOf(const std::string& path);
// Sets an open file of ours with a looser mode to 0600; 0 or the errno.
int TightenMode(int fd, const struct stat& info);

}  // namespace platform
