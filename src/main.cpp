// Until the desktop shell stands, the program is its command-line form: it
// shows the stored settings and sets one parameter at a time.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "foundation/config_editor.h"
#include "foundation/config_store.h"
#include "foundation/files.h"
#include "foundation/param_settings.h"

namespace {

void Usage() {
    std::cout << "Usage:\n"
                 "  harvane --settings           show the stored parameters (secrets masked)\n"
                 "  harvane --set N VALUE        set parameter N\n"
                 "  harvane --set N -            set parameter N from one line of standard input\n"
                 "                               (use this for the store key and the password)\n";
}

bool ParseNumber(const std::string& text, int& number) {
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    number = std::atoi(text.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string directory = GetConfigDirectory();
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--set") {
        int number = 0;
        if (argc != 4 || !ParseNumber(argv[2], number)) {
            Usage();
            return 2;
        }
        std::string value = argv[3];
        if (value == "-") {
            if (!std::getline(std::cin, value)) value.clear();
            if (!value.empty() && value.back() == '\r') value.pop_back();
        }
        std::string message;
        const bool ok = SetStoredParameter(directory, number, value, message);
        (ok ? std::cout : std::cerr) << message << "\n";
        return ok ? 0 : 1;
    }
    if (command == "--settings" || command.empty()) {
        std::cout << ShowStoredSettings(directory);
        if (command.empty()) Usage();
        return 0;
    }
    Usage();
    return 2;
}
