#include "platform/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

constexpr mode_t kPrivateMode = 0600;

bool Ours(const struct stat& info) { return info.st_uid == ::geteuid(); }

}  // namespace

int CheckTrust(const struct stat& info, CFileTrust trust) {
    if (trust == CFileTrust::Any) return 0;
    if (!Ours(info)) return static_cast<int>(ERROR_FILE_NOT_OURS);
    if (trust == CFileTrust::Private && (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
        return static_cast<int>(ERROR_FILE_NOT_PRIVATE);
    return 0;
}

int OpenPrivateFileForWriting(const std::string& path, int flags, int& fd) {
    fd = -1;
    const bool truncate = (flags & O_TRUNC) != 0;
    // Non-blocking for the open only: a FIFO planted at the path must not
    // hold the thread; it is refused below like any other non-file.
    const int opened =
        ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kPrivateMode);
    if (opened < 0) return errno;
    struct stat info{};
    int error = 0;
    if (::fstat(opened, &info) != 0) error = errno;
    else if (!S_ISREG(info.st_mode)) error = static_cast<int>(ERROR_NOT_A_REGULAR_FILE);
    else error = CheckTrust(info, CFileTrust::Ours);
    // A looser mode is ours to mend, not a reason to refuse our own file.
    if (error == 0 && (info.st_mode & 07777 & ~kPrivateMode) != 0 && ::fchmod(opened, kPrivateMode) != 0)
        error = errno;
    if (error == 0) {
        const int status = ::fcntl(opened, F_GETFL);
        if (status < 0 || ::fcntl(opened, F_SETFL, status & ~O_NONBLOCK) != 0) error = errno;
    }
    if (error == 0 && truncate && ::ftruncate(opened, 0) != 0) error = errno;
    if (error != 0) {
        ::close(opened);
        return error;
    }
    fd = opened;
    return 0;
}

int CheckReplaceable(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? 0 : errno;
    return CheckTrust(info, CFileTrust::Ours);
}

int CheckPrivateFolder(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (!Ours(info)) return static_cast<int>(ERROR_FOLDER_NOT_OURS);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return static_cast<int>(ERROR_FOLDER_NOT_PRIVATE);
    return 0;
}

}  // namespace platform
