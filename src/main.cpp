// The program: the desktop server, or, with --settings or --set, the
// command line that shows and sets the stored parameters.

#include <iostream>
#include <string>
#include <vector>

#include "foundation/config_editor.h"
#include "foundation/files.h"
#include "shell/harvane_app.h"

int main(int argc, char** argv) {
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
