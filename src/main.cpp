// The program: the desktop server, or, with --settings or --set, the
// command line that shows and sets the stored parameters.

#include <sys/prctl.h>
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include "foundation/config_editor.h"
#include "foundation/files.h"
#include "shell/harvane_app.h"

namespace {

// A core file would hold the card data and keys of every record in memory:
// none is written, and no other process of the user may read this one's
// memory. Here and not in the libraries, whose tests' own set-up needs
// /proc/self to stay the user's.
void KeepMemoryOutOfCoreFiles() {
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_CORE, &none) != 0) std::cerr << "Core files could not be turned off\n";
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) std::cerr << "The process could not be made undumpable\n";
}

}  // namespace

int main(int argc, char** argv) {
    KeepMemoryOutOfCoreFiles();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--settings" || args[0] == "--set" || args[0] == "--help")) {
        // The stored parameters hold the store key and the password: read or
        // written only in a folder no one else can change.
        std::string problem;
        if (args[0] != "--help" && !OpenConfigFolder(problem)) {
            std::cerr << "Harvane: " << problem << "\n";
            return 1;
        }
        return RunSettingsCommand(args, GetConfigDirectory(), std::cin, std::cout, std::cerr);
    }
    return RunHarvane(argc, argv);
}
