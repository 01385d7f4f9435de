#include "platform/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform {
namespace {

constexpr mode_t kPrivateMode = 0600;

bool Ours(const struct stat& info) { return info.st_uid == ::geteuid(); }
bool OursOrRoot(const struct stat& info) { return Ours(info) || info.st_uid == 0; }
bool OthersMayWrite(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }


// "a/b/" and "a/b" are one folder.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The descriptors of the checked folders by the path they were checked
// under. Never destroyed: a detached sender thread may still open a file
// while the process ends.
struct CCheckedFolders {
    std::mutex lock;
    std::map<std::string, int> descriptors;
};
CCheckedFolders& Checked() {
    static CCheckedFolders* folders = new CCheckedFolders;
    return *folders;
}

// A duplicate of a checked folder's descriptor, so that a close of the
// table never pulls one from under an open in progress; -1 when unchecked.
int DuplicateChecked(const std::string& folder) {
    CCheckedFolders& folders = Checked();
    std::lock_guard<std::mutex> lock(folders.lock);
    const auto found = folders.descriptors.find(WithoutTrailingSlash(folder));
    return found == folders.descriptors.end() ? -1 : ::fcntl(found->second, F_DUPFD_CLOEXEC, 0);
}

// A folder above one we keep files in: another user able to rename entries
// in it could put a folder of theirs in place of ours.
int CheckFolderAbove(const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (!OursOrRoot(info)) return static_cast<int>(ERROR_FOLDER_NOT_OURS);
    if (OthersMayWrite(info) && (info.st_mode & S_ISVTX) == 0) return static_cast<int>(ERROR_FOLDER_NOT_PRIVATE);
    return 0;
}

// The configuration or data folder itself.
int CheckCheckedFolder(const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (!OursOrRoot(info)) return static_cast<int>(ERROR_FOLDER_NOT_OURS);
    if (OthersMayWrite(info)) return static_cast<int>(ERROR_FOLDER_NOT_PRIVATE);
    return 0;
}

// `real` (no links in it) and every folder above it up to "/"; from `real`
// itself when `withSelf`.
int CheckFoldersAbove(const std::string& real, bool withSelf, std::string& faulty) {
    std::string folder = withSelf ? real : FolderOf(real);
    for (;;) {
        struct stat info{};
        int error = ::stat(folder.c_str(), &info) != 0 ? errno : CheckFolderAbove(info);
        if (error != 0) {
            faulty = folder;
            return error;
        }
        if (folder == "/" || folder == ".") return 0;
        folder = FolderOf(folder);
    }
}

std::string RealPath(const std::string& path, int& error) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        error = errno;
        return std::string();
    }
    std::string text(real);
    std::free(real);
    error = 0;
    return text;
}

// Makes the folders from below `existing` down to `path`, private to us.
int MakeMissingFolders(const std::string& existing, const std::string& path) {
    // "." stands above a relative path: its first name is the first to make.
    const std::size_t first = existing == "." ? 0 : existing.size() + 1;
    for (std::size_t slash = path.find('/', first);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) return 0;
    }
}

}  // namespace

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

int CheckTrust(const struct stat& info, CFileTrust trust) {
    if (trust == CFileTrust::Any) return 0;
    if (trust == CFileTrust::Mounted ? !OursOrRoot(info) : !Ours(info)) return static_cast<int>(ERROR_FILE_NOT_OURS);
    const bool mustBePrivate = trust == CFileTrust::Private || trust == CFileTrust::Mounted;
    if (mustBePrivate && (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
        return static_cast<int>(ERROR_FILE_NOT_PRIVATE);
    return 0;
}

int TightenMode(int fd, const struct stat& info) {
    // A looser mode is ours to mend, not a reason to refuse our own file.
    if ((info.st_mode & 07777 & ~kPrivateMode) != 0 && ::fchmod(fd, kPrivateMode) != 0) return errno;
    return 0;
}

int OpenPrivateFileAt(int dir, const std::string& name, int flags, int& fd) {
    fd = -1;
    const bool truncate = (flags & O_TRUNC) != 0;
    // Non-blocking for the open only: a FIFO planted at the path must not
    // hold the thread; it is refused below like any other non-file.
    const int opened =
        ::openat(dir, name.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kPrivateMode);
    if (opened < 0) return errno;
    struct stat info{};
    int error = 0;
    if (::fstat(opened, &info) != 0) error = errno;
    else if (!S_ISREG(info.st_mode)) error = static_cast<int>(ERROR_NOT_A_REGULAR_FILE);
    else error = CheckTrust(info, CFileTrust::Ours);
    if (error == 0) error = TightenMode(opened, info);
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

int OpenPrivateFileForWriting(const std::string& path, int flags, int& fd) {
    const CFileLocation at = LocateFile(path);
    return OpenPrivateFileAt(at.dir, at.name, flags, fd);
}

int CheckReplaceableAt(int dir, const std::string& name) {
    struct stat info{};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    return CheckTrust(info, CFileTrust::Ours);
}

int CheckReplaceable(const std::string& path) {
    const CFileLocation at = LocateFile(path);
    return CheckReplaceableAt(at.dir, at.name);
}

int CheckPrivateFolder(const std::string& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return errno;
    // A link would let whoever may change it choose where the files go.
    if (S_ISLNK(info.st_mode)) return ELOOP;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if (!Ours(info)) return static_cast<int>(ERROR_FOLDER_NOT_OURS);
    if (OthersMayWrite(info)) return static_cast<int>(ERROR_FOLDER_NOT_PRIVATE);
    return 0;
}

int OpenCheckedFolder(const std::string& given, std::string& faulty) {
    faulty = given;
    const std::string path = WithoutTrailingSlash(given);
    if (path.empty()) return ENOENT;
    // What stands above the missing part is checked before anything is
    // made in it.
    std::string existing = path;
    struct stat info{};
    while (::stat(existing.c_str(), &info) != 0) {
        const int error = errno;
        if (error != ENOENT || existing == "/" || existing == ".") {
            faulty = existing;
            return error;
        }
        existing = FolderOf(existing);
    }
    int error = 0;
    if (existing != path) {
        const std::string real = RealPath(existing, error);
        if (error == 0) error = CheckFoldersAbove(real, true, faulty);
        else faulty = existing;
        if (error == 0 && (error = MakeMissingFolders(existing, path)) != 0) faulty = path;
        if (error != 0) return error;
    }
    // Looked at before the open too: another user's folder may not open
    // for us at all, and that is its fault to report, not the open's.
    if (::stat(path.c_str(), &info) != 0) return errno;
    if (const int refused = CheckCheckedFolder(info); refused != 0) return refused;
    CUniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return errno;
    if (::fstat(folder.get(), &info) != 0) return errno;
    if (const int refused = CheckCheckedFolder(info); refused != 0) return refused;
    // The folders above the one opened, found from where it really is.
    const std::string real = RealPath(path, error);
    if (error != 0) return error;
    struct stat atReal{};
    if (::stat(real.c_str(), &atReal) != 0) return errno;
    if (atReal.st_dev != info.st_dev || atReal.st_ino != info.st_ino) return ESTALE;  // moved while we looked
    if ((error = CheckFoldersAbove(real, false, faulty)) != 0) return error;
    faulty.clear();
    CCheckedFolders& folders = Checked();
    std::lock_guard<std::mutex> lock(folders.lock);
    const auto [kept, added] = folders.descriptors.emplace(path, -1);
    if (!added) ::close(kept->second);
    kept->second = folder.release();
    return 0;
}

void CloseCheckedFolders() {
    CCheckedFolders& folders = Checked();
    std::lock_guard<std::mutex> lock(folders.lock);
    for (const auto& [path, fd] : folders.descriptors) ::close(fd);
    folders.descriptors.clear();
}

CFileLocation LocateFile(const std::string& path) {
    CFileLocation at;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash + 1 < path.size()) {
        at.folder.reset(DuplicateChecked(slash == 0 ? std::string("/") : path.substr(0, slash)));
        if (at.folder.valid()) {
            at.dir = at.folder.get();
            at.name = path.substr(slash + 1);
            return at;
        }
    }
    at.dir = AT_FDCWD;
    at.name = path;
    return at;
}

CFileLocation LocateFolder(const std::string& folder) {
    CFileLocation at;
    at.folder.reset(DuplicateChecked(folder));
    if (!at.folder.valid()) at.folder.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    at.dir = at.folder.get();
    at.name = folder;
    return at;
}

}  // namespace platform
