#include "foundation/files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/error_info.h"
#include "platform/private_file.h"

namespace {

// An unset variable and an empty one look the same to the callers, and both lead to the fallback.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

std::string HomeDirectory() {
    std::string home = Env("HOME");
    return home.empty() ? std::string(".") : home;
}

constexpr char kProfileFolder[] = "Vornic Applications";

std::string UserName() {
    const passwd* user = ::getpwuid(::geteuid());
    return user != nullptr && user->pw_name != nullptr ? std::string(user->pw_name) : std::to_string(::geteuid());
}

// What is wrong with the folder at fault and the command that mends it; a
// folder above ours needs only to be closed to others, not made private.
std::string FolderProblem(const std::string& folder, const std::string& faulty, int error) {
    const std::string at = faulty.empty() ? folder : faulty;
    std::string text = "The folder " + at + (at == folder ? "" : " (above " + folder + ")") +
                       " cannot be used: " + GetSystemErrorText(static_cast<std::uint32_t>(error));
    const std::string quoted = "'" + at + "'";
    if (error == static_cast<int>(platform::ERROR_FOLDER_NOT_OURS))
        text += (::geteuid() == 0 ? std::string(" It must be root's") : " It must be the server user's (" + UserName() + ") or root's") +
                ": chown " + UserName() + " " + quoted;
    else if (error == static_cast<int>(platform::ERROR_FOLDER_NOT_PRIVATE))
        text += at == folder ? " It must be the server user's alone: chmod 700 " + quoted
                             : " No other user may write in it: chmod go-w " + quoted;
    return text;
}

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
    // Starts at index 1 to skip a leading '/': "/a/b" makes "/a", then "/a/b" once no slash is
    // left.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
        if (slash == std::string::npos) break;
    }
    // EEXIST is also what mkdir reports for a plain file, so the final path is checked to be a
    // directory.
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

namespace {

bool OpenFolders(const std::vector<std::string>& folders, std::string& problem) {
    for (const std::string& folder : folders) {
        std::string faulty;
        if (const int error = platform::OpenCheckedFolder(folder, faulty); error != 0) {
            problem = FolderProblem(folder, faulty, error);
            return false;
        }
    }
    return true;
}

}  // namespace

bool OpenProfileFolders(std::string& problem) {
    return OpenFolders({GetConfigDirectory(), GetDataDirectory()}, problem);
}

bool OpenConfigFolder(std::string& problem) { return OpenFolders({GetConfigDirectory()}, problem); }

void CloseProfileFolders() { platform::CloseCheckedFolders(); }
