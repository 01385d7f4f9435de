#include "foundation/config_editor.h"

#include <cerrno>
#include <iostream>

#include "foundation/config_store.h"
#include "foundation/error_info.h"
#include "foundation/files.h"
#include "foundation/param_settings.h"
#include "foundation/helpers.h"
#include "foundation/shared_constants.h"

namespace {

// Missing and OtherVersion still let a change go ahead; Unreadable stops it, because the values in
// the file are then unknown.
enum class StoredState { Missing, OtherVersion, Loaded, Unreadable };

StoredState LoadStored(const std::string& directory, CParamSettings& settings, int& error) {
    std::string text;
    error = ReadWholeFile(directory + "/" + PARAMETERS_FILE_NAME, text, platform::CFollowLinks::No,
                          platform::CFileTrust::Tightened);
    settings.SetDefaults();
    if (error == ENOENT) return StoredState::Missing;
    if (error != 0) return StoredState::Unreadable;
    return settings.ParseStorageString(text) ? StoredState::Loaded : StoredState::OtherVersion;
}

}  // namespace

// The settings follow the heading in every state, so an unreadable file yields text and not a
// failure, and --settings still exits with 0.
std::string ShowStoredSettings(const std::string& directory) {
    CParamSettings settings;
    int error = 0;
    std::string out = "Configuration directory: " + directory + "\n";
    switch (LoadStored(directory, settings, error)) {
        case StoredState::Missing: out += "No parameters are stored yet; these are the defaults.\n"; break;
        case StoredState::OtherVersion: out += "The stored parameters are of another version; these are the defaults.\n"; break;
        case StoredState::Unreadable:
            out += "The stored parameters cannot be read (" + GetSystemErrorText(static_cast<std::uint32_t>(error)) +
                   "); these are the defaults.\n";
            break;
        case StoredState::Loaded: break;
    }
    return out + settings.FormatDump();
}

// The length range appears only when the type checks length, and a type outside the four below
// gets no note on its characters.
std::string DescribeParamRule(const CParamDef& def) {
    const CParamType& type = def.m_type;
    std::string rule = def.m_strName + " takes a value of type " + type.m_strType;
    if (type.m_bCheckLength)
        rule += " with " + IntToStr(type.m_nMinLen) + " to " + IntToStr(type.m_nMaxLen) + " characters";
    if (type.m_strType == TYPE_YN1) rule += " (Y or N)";
    else if (type.m_strType == TYPE_NS1) rule += " (digits only)";
    else if (type.m_strType == TYPE_AN1) rule += " (letters and digits only)";
    else if (type.m_strType == TYPE_AN2) rule += " (printable ASCII only)";
    return rule;
}

bool SetStoredParameters(const std::string& directory, const std::vector<std::pair<int, std::string>>& values,
                         std::string& message) {
    // The numbers are checked before anything else because they index m_params further down.
    for (const auto& [number, value] : values) {
        if (number < PARM_FIRST || number > PARM_LAST) {
            message = "There is no parameter " + IntToStr(number) + "; the numbers run from " + IntToStr(PARM_FIRST) +
                      " to " + IntToStr(PARM_LAST) + ".";
            return false;
        }
    }
    CParamSettings settings;
    int error = 0;
    const StoredState found = LoadStored(directory, settings, error);
    // Writing now would put defaults in place of values that could not be read.
    if (found == StoredState::Unreadable) {
        message = "The stored parameters cannot be read: " + GetSystemErrorText(static_cast<std::uint32_t>(error));
        return false;
    }
    // Every value is checked before anything is written: all of them or none.
    for (const auto& [number, value] : values) {
        CParamDef& def = settings.m_params[number];
        if (value.find(';') != std::string::npos) {
            message = "Refused: " + def.m_strName + ": a value may not contain ';'. Nothing was changed.";
            return false;
        }
        // SetValue works on the local copy, so returning here leaves the file as it was even if
        // earlier pairs were accepted.
        if (!def.SetValue(value)) {
            message = "Refused: " + DescribeParamRule(def) + ". Nothing was changed.";
            return false;
        }
    }
    // On the first change the directory may not exist yet. The file gets owner-only access, since
    // the secret parameters are stored in it too.
    error = MakeDirectories(directory);
    if (error == 0) error = WriteFileAtomically(directory + "/" + PARAMETERS_FILE_NAME, settings.GetStorageString(), 0600);
    if (error != 0) {
        message = "The parameters could not be written: " + GetSystemErrorText(static_cast<std::uint32_t>(error));
        return false;
    }
    if (values.size() == 1) {
        const int number = values.front().first;
        message = "Parameter " + IntToStr(number) + " (" + settings.m_params[number].m_strName +
                  ") is set; it takes effect at the next start.";
    } else {
        message = "The parameters are set.";
    }
    if (found == StoredState::OtherVersion)
        message += " The stored parameters were of another version: every other parameter is now at its default.";
    return true;
}

bool SetStoredParameter(const std::string& directory, int number, const std::string& value, std::string& message) {
    return SetStoredParameters(directory, {{number, value}}, message);
}

namespace {

void Usage(std::ostream& out) {
    out << "Usage:\n"
           "  harvane --settings           show the stored parameters (secrets masked)\n"
           "  harvane --set N VALUE        set parameter N\n"
           "  harvane --set N -            set parameter N from one line of standard input\n"
           "                               (the only way for the store key and the password)\n";
}

// At most three digits keep the result within 0 to 999, so it cannot overflow: "42" gives 4, then
// 4 * 10 + 2 = 42. A sign or a space is refused. Whether such a parameter exists is left to
// SetStoredParameters.
bool ParseNumber(const std::string& text, int& number) {
    if (text.empty() || text.size() > 3) return false;
    number = 0;
    for (char c : text) {
        if (!IsDigit(c)) return false;
        number = number * 10 + (c - '0');
    }
    return true;
}

}  // namespace

// Returns 0 when done, 1 when a value is missing, refused or not stored, and 2 when the arguments
// themselves are wrong.
int RunSettingsCommand(const std::vector<std::string>& args, const std::string& directory, std::istream& in,
                       std::ostream& out, std::ostream& err) {
    const std::string command = args.empty() ? std::string() : args[0];
    if (command == "--set") {
        int number = 0;
        if (args.size() != 3 || !ParseNumber(args[1], number)) {
            Usage(err);
            return 2;
        }
        std::string value = args[2];
        // A dash is never taken as the value itself; to store one, send it as the input line. An
        // empty line still counts as a value and goes on to the type rule.
        if (value == "-") {
            if (!std::getline(in, value)) {
                // End of input is no value: never clear a password by accident.
                err << "No value was read from standard input. Nothing was changed.\n";
                return 1;
            }
            // getline drops only the line feed, so input with CRLF line ends would leave a
            // carriage return in the value.
            if (!value.empty() && value.back() == '\r') value.pop_back();
        } else if (IsSecretParam(number)) {
            // A command line is visible to every user of the machine.
            err << "Parameter " << number << " is secret: give it on standard input with '-'. Nothing was changed.\n";
            return 1;
        }
        std::string message;
        const bool ok = SetStoredParameter(directory, number, value, message);
        (ok ? out : err) << message << "\n";
        return ok ? 0 : 1;
    }
    if (command == "--settings" || command.empty()) {
        out << ShowStoredSettings(directory);
        if (command.empty()) Usage(out);
        return 0;
    }
    Usage(err);
    return 2;
}
