#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

// Appends to a text that may hold a secret: when it must grow, the old
// buffer is wiped before the string lets it go.
void AppendWiping(std::string& data, const char* bytes, std::size_t count) {
    if (data.size() + count > data.capacity()) {
        std::string bigger;
        bigger.reserve(2 * (data.size() + count));
        bigger.assign(data);
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
        data.swap(bigger);
    }
    data.append(bytes, count);
}

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLetters = 8;

// A temporary file beside the target, made new (never an existing one) with
// the private open; its name has random letters so that two writers (or a
// planted name) do not meet.
int MakeTemporary(int dir, const std::string& name, std::string& temp, int& fd) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        unsigned char random[kRandomLetters];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return errno != 0 ? errno : EIO;
        temp = name + ".";
        for (const unsigned char r : random) temp += kLetters[r % (sizeof kLetters - 1)];
        error = OpenPrivateFileAt(dir, temp, O_WRONLY | O_CREAT | O_EXCL, fd);
    }
    return error;
}

// The name MakeTemporary gives a temporary file of `target`'s.
bool IsTemporaryOf(const std::string& entry, const std::string& target) {
    if (entry.size() != target.size() + 1 + kRandomLetters || entry.compare(0, target.size(), target) != 0 ||
        entry[target.size()] != '.')
        return false;
    const std::string letters(kLetters);
    return entry.find_first_not_of(letters, target.size() + 1) == std::string::npos;
}

std::string NameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int MakeTemporaryFile(const std::string& path, std::string& temp, int& fd) {
    const CFileLocation at = LocateFile(path);
    std::string name;
    const int error = MakeTemporary(at.dir, at.name, name, fd);
    if (error != 0) return error;
    // Named by its whole path, as the caller named the target.
    temp = at.folder.valid() ? FolderOf(path) + "/" + name : name;
    return 0;
}

int ReadWholeFile(const std::string& path, std::string& content, CFollowLinks links, CFileTrust trust) {
    const CFileLocation at = LocateFile(path);
    // Non-blocking, so a FIFO planted at the path cannot hold the thread
    // before it is refused; a regular file's reads never block anyway.
    const int fd = ::openat(at.dir, at.name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == CFollowLinks::No ? O_NOFOLLOW : 0));
    if (fd < 0) return errno;
    struct stat info{};
    int refused = 0;
    if (::fstat(fd, &info) != 0) refused = errno;
    else if (!S_ISREG(info.st_mode)) refused = static_cast<int>(ERROR_NOT_A_REGULAR_FILE);
    else refused = CheckTrust(info, trust);
    if (refused == 0 && trust == CFileTrust::Tightened) refused = TightenMode(fd, info);
    if (refused != 0) {
        ::close(fd);
        return refused;
    }
    std::string data;
    // Room for the whole file at once, so a file of secrets is seldom moved.
    if (info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size) + 1);
    char buffer[4096];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        AppendWiping(data, buffer, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    if (error != 0) {
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
        return error;
    }
    content = std::move(data);
    return 0;
}

int WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode, CPlacement placement) {
    const CFileLocation at = LocateFile(path);
    // The rename would replace a file another user put there; that is
    // refused, and nothing is written.
    if (const int refused = CheckReplaceableAt(at.dir, at.name); refused != 0) return refused;
    std::string temp;
    int fd = -1;
    if (const int made = MakeTemporary(at.dir, at.name, temp, fd); made != 0) return made;
    int error = 0;
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
    std::size_t done = 0;
    while (error == 0 && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
        if (placement == CPlacement::OnlyIfAbsent) {
            // A hard link fails where a file is; a rename would not.
            if (::linkat(at.dir, temp.c_str(), at.dir, at.name.c_str(), 0) != 0) error = errno;
            ::unlinkat(at.dir, temp.c_str(), 0);
        } else if (::renameat(at.dir, temp.c_str(), at.dir, at.name.c_str()) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        ::unlinkat(at.dir, temp.c_str(), 0);
        return error;
    }
    // The new name must survive a power cut too (a lost seed would make a
    // new installation key, a lost container a new exchange key).
    if (at.folder.valid()) ::fsync(at.folder.get());
    else SyncDirectory(FolderOf(path));
    return 0;
}

void SyncDirectory(const std::string& directory) { SyncFolder(directory); }

int SyncFolder(const std::string& folder) {
    const CFileLocation at = LocateFolder(folder);
    if (at.dir < 0) return errno;
    return ::fsync(at.dir) == 0 ? 0 : errno;
}

int RenameFile(const std::string& from, const std::string& to) {
    const CFileLocation source = LocateFile(from);
    const CFileLocation target = LocateFile(to);
    return ::renameat(source.dir, source.name.c_str(), target.dir, target.name.c_str()) == 0 ? 0 : errno;
}

int RemoveFile(const std::string& path) {
    const CFileLocation at = LocateFile(path);
    return ::unlinkat(at.dir, at.name.c_str(), 0) == 0 ? 0 : errno;
}

int RemoveUnfinishedWrites(const std::string& path, std::vector<std::string>& removed) {
    const std::string target = NameOf(path);
    CFileLocation folder = LocateFolder(FolderOf(path));
    if (folder.dir < 0) return errno;
    // The listing reads through a descriptor of its own (a duplicate would
    // share its place in the folder); `folder` keeps the one the removals
    // go through.
    const int own = ::openat(folder.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return errno;
    DIR* listing = ::fdopendir(own);
    if (listing == nullptr) {
        const int error = errno;
        ::close(own);
        return error;
    }
    int error = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!IsTemporaryOf(name, target)) continue;
        // Only what our own write could have left: a regular file of ours.
        struct stat info{};
        if (::fstatat(folder.dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            CheckTrust(info, CFileTrust::Ours) != 0)
            continue;
        if (::unlinkat(folder.dir, name.c_str(), 0) == 0) removed.push_back(name);
        else if (error == 0) error = errno;
    }
    ::closedir(listing);
    if (!removed.empty()) ::fsync(folder.dir);
    return error;
}

}  // namespace platform
