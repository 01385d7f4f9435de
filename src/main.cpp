// Until the desktop shell stands, the program is its command-line form: it
// shows the stored settings and sets one parameter at a time.

#include <iostream>
#include <string>
#include <vector>

#include "foundation/config_editor.h"
#include "foundation/files.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return RunSettingsCommand(args, GetConfigDirectory(), std::cin, std::cout, std::cerr);
}
