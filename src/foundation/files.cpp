#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string HomeDirectory() {
    std::string home = Env("HOME");
    return home.empty() ? std::string(".") : home;
}

constexpr char kProfileFolder[] = "Vornic Applications";

}  // namespace

std::string GetConfigDirectory() {
    std::string dir = Env(CONFIG_DIR_VARIABLE);
    if (!dir.empty()) return dir;
    dir = Env("XDG_CONFIG_HOME");
    if (dir.empty()) dir = HomeDirectory() + "/.config";
    return dir + "/" + kProfileFolder;
}

std::string GetDataDirectory() {
    std::string dir = Env("XDG_DATA_HOME");
    if (dir.empty()) dir = HomeDirectory() + "/.local/share";
    return dir + "/" + kProfileFolder;
}

std::string GetRuntimeDirectory() {
    std::string dir = Env("XDG_RUNTIME_DIR");
    if (!dir.empty()) return dir;
    dir = Env("TMPDIR");
    return dir.empty() ? std::string("/tmp") : dir;
}

int MakeDirectories(const std::string& path) {
    if (path.empty()) return ENOENT;
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) break;
    }
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

int ReadWholeFile(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    content = std::move(data);
    return 0;
}

int WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return errno;
    int error = 0;
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) error = errno;
    size_t done = 0;
    while (error == 0 && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        else done += static_cast<size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    // The rename itself must survive a power cut too (a lost seed would make
    // a new installation key).
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}
