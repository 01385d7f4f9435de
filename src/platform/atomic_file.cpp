/*
 * Reads and writes whole files with POSIX calls and reports failures as errno values. A write goes
 * to a temporary file first, is flushed, and only then takes the target's name; the directory is
 * flushed last. That order matters: a name put in place before the data is on disk could point at
 * an incomplete file after a power cut.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

}  // namespace

int ReadWholeFile(const std::string& path, std::string& content, CFollowLinks links) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (links == CFollowLinks::No ? O_NOFOLLOW : 0));
    if (fd < 0) return errno;
    std::string data;
    char buffer[4096];
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the read before any data came; that is no failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    ::close(fd);
    if (error != 0) {
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
        return error;
    }
    // The caller's string changes only here, once the end of the file was reached.
    content = std::move(data);
    return 0;
}

int WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode, CPlacement placement) {
    // The same directory means the same file system, which both link and rename need.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return errno;
    int error = 0;
    // Set on the descriptor, so the umask does not narrow the mode.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
    std::size_t done = 0;
    while (error == 0 && done < content.size()) {
        // A write may take only part of the data; the loop goes on from there.
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // An earlier error is kept, being the cause.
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
