#include "foundation/files.h"

#include <sys/stat.h>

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
