#include "platform/atomic_file.h"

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

std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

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

}  // namespace

// A temporary file beside the target, made new (never an existing one) with
// the private open; its name has random letters so that two writers (or a
// planted name) do not meet.
int MakeTemporaryFile(const std::string& path, std::string& temp, int& fd) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        unsigned char random[8];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return errno != 0 ? errno : EIO;
        temp = path + ".";
        for (const unsigned char r : random) temp += kLetters[r % (sizeof kLetters - 1)];
        error = OpenPrivateFileForWriting(temp, O_WRONLY | O_CREAT | O_EXCL, fd);
    }
    return error;
}

int ReadWholeFile(const std::string& path, std::string& content, CFollowLinks links, CFileTrust trust) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == CFollowLinks::No ? O_NOFOLLOW : 0));
    if (fd < 0) return errno;
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    if (const int refused = CheckTrust(info, trust); refused != 0) {
        ::close(fd);
        return refused;
    }
    std::string data;
    // Room for the whole file at once, so a file of secrets is seldom moved.
    if (S_ISREG(info.st_mode) && info.st_size > 0) data.reserve(static_cast<std::size_t>(info.st_size) + 1);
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
    // The rename would replace a file another user put there; that is
    // refused, and nothing is written.
    if (const int refused = CheckReplaceable(path); refused != 0) return refused;
    std::string temp;
    int fd = -1;
    if (const int made = MakeTemporaryFile(path, temp, fd); made != 0) return made;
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
            if (::link(temp.c_str(), path.c_str()) != 0) error = errno;
            ::unlink(temp.c_str());
        } else if (::rename(temp.c_str(), path.c_str()) != 0) {
            error = errno;
        }
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // The new name must survive a power cut too (a lost seed would make a
    // new installation key, a lost container a new exchange key).
    SyncDirectory(DirectoryOf(path));
    return 0;
}

void SyncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace platform
