#include "foundation/config_editor.h"

#include <cerrno>

#include "foundation/config_store.h"
#include "foundation/error_info.h"
#include "foundation/files.h"
#include "foundation/helpers.h"
#include "foundation/shared_constants.h"

namespace {

enum class StoredState { Missing, OtherVersion, Loaded, Unreadable };

StoredState LoadStored(const std::string& directory, CParamSettings& settings, int& error) {
    std::string text;
    error = ReadWholeFile(directory + "/" + PARAMETERS_FILE_NAME, text);
    settings.SetDefaults();
    if (error == ENOENT) return StoredState::Missing;
    if (error != 0) return StoredState::Unreadable;
    return settings.ParseStorageString(text) ? StoredState::Loaded : StoredState::OtherVersion;
}

}  // namespace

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

bool SetStoredParameter(const std::string& directory, int number, const std::string& value, std::string& message) {
    if (number < PARM_FIRST || number > PARM_LAST) {
        message = "There is no parameter " + IntToStr(number) + "; the numbers run from " + IntToStr(PARM_FIRST) +
                  " to " + IntToStr(PARM_LAST) + ".";
        return false;
    }
    CParamSettings settings;
    int error = 0;
    if (LoadStored(directory, settings, error) == StoredState::Unreadable) {
        message = "The stored parameters cannot be read: " + GetSystemErrorText(static_cast<std::uint32_t>(error));
        return false;
    }
    CParamDef& def = settings.m_params[number];
    if (value.find(';') != std::string::npos) {
        message = "Refused: a value may not contain ';'. Nothing was changed.";
        return false;
    }
    if (!def.SetValue(value)) {
        const CParamType& type = def.m_type;
        message = "Refused: " + def.m_strName + " takes a value of type " + type.m_strType;
        if (type.m_bCheckLength)
            message += " with " + IntToStr(type.m_nMinLen) + " to " + IntToStr(type.m_nMaxLen) + " characters";
        if (type.m_strType == TYPE_YN1) message += " (Y or N)";
        else if (type.m_strType == TYPE_NS1) message += " (digits only)";
        else if (type.m_strType == TYPE_AN1) message += " (letters and digits only)";
        else if (type.m_strType == TYPE_AN2) message += " (printable ASCII only)";
        message += ". Nothing was changed.";
        return false;
    }
    error = MakeDirectories(directory);
    if (error == 0) error = WriteFileAtomically(directory + "/" + PARAMETERS_FILE_NAME, settings.GetStorageString(), 0600);
    if (error != 0) {
        message = "The parameters could not be written: " + GetSystemErrorText(static_cast<std::uint32_t>(error));
        return false;
    }
    message = "Parameter " + IntToStr(number) + " (" + def.m_strName + ") is set; it takes effect at the next start.";
    return true;
}
