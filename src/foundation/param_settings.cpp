/*
 * Turns the numbered settings into one stored text and back, and checks every value read from that
 * text against its parameter's type. A static table describes the parameters; SetDefaults builds
 * the whole map from it, and ParseStorageString then overwrites the defaults with the stored
 * values that pass. GetStorageString writes the layout that ParseStorageString reads, so the two
 * must change together. FormatDump gives a form for the log with the secrets masked.
 */
#include "foundation/param_settings.h"

#include <algorithm>

#include "foundation/helpers.h"
#include "foundation/shared_constants.h"

namespace {

// Changing this makes ParseStorageString refuse texts stored under the old value, which leaves the
// defaults in force.
constexpr char kVersion[] = "2";

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct ParamRow {
    int number;
    const char* key;
    const char* type;
    int minLen;
    int maxLen;
    const char* fixedDefault;  // nullptr: the type's default
};

// The highest number, "8", not the count of nine parameters.
std::string DefaultNumParms() { return IntToStr(PARM_LAST); }

// The row's number, not its position, becomes the map key. A number up to PARM_LAST without a row
// would make ParseStorageString insert an "INV" entry, which accepts no value.
const ParamRow kParams[] = {
    {PARAM_NUMPARMS, "NUMPARMS", TYPE_NS1, 1, 2, nullptr},
    {PARAM_DESTINATION_HOST, "DESTINATION HOST", TYPE_AN2, 1, 50, DEFAULT_PROCESSOR_HOST},
    {PARAM_STORE_ID, "STORE ID", TYPE_AN1, 1, 24, nullptr},
    {PARAM_STORE_KEY, "STORE KEY", TYPE_AN1, 1, 100, nullptr},
    {PARAM_USE_PASSWORD, "USE QORL CLIENT/SERVER PASSWORD", TYPE_YN1, 0, 0, nullptr},
    {PARAM_PASSWORD, "QORL CLIENT/SERVER PASSWORD", TYPE_AN2, 0, 12, nullptr},
    {PARAM_NO_CONNECT_ON_STARTUP, "DO NOT CONNECT TO HOST ON STARTUP", TYPE_YN1, 0, 0, "N"},
    {PARAM_TRAY_WHEN_MINIMIZED, "GO TO SYSTEM TRAY WHEN MINIMIZED", TYPE_YN1, 0, 0, "N"},
    {PARAM_PARTNER_NAME, "PARTNER NAME", TYPE_AN2, 1, 40, " "},
};

}  // namespace

CParamType::CParamType(const std::string& type, int minLen, int maxLen)
    : m_strType(type),
      m_nMinLen(minLen),
      m_nMaxLen(maxLen),
      m_bCheckLength(type == TYPE_NS1 || type == TYPE_AN1 || type == TYPE_AN2) {}

bool CParamType::IsValidValue(const std::string& value) const {
    if (m_strType == TYPE_YN1) return value == "Y" || value == "N";
    bool (*allowed)(char) = nullptr;
    if (m_strType == TYPE_NS1) allowed = IsDigit;
    else if (m_strType == TYPE_AN1) allowed = [](char c) { return IsLetter(c) || IsDigit(c); };
    else if (m_strType == TYPE_AN2) allowed = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7F;
    };
    else return false;
    if (m_bCheckLength) {
        const auto length = static_cast<long long>(value.size());
        if (length < m_nMinLen || length > m_nMaxLen) return false;
    }
    // An empty value passes all_of, so only the minimum length keeps it out: the password, with
    // minimum 0, may be empty; the store ID may not.
    return std::all_of(value.begin(), value.end(), allowed);
}

std::string CParamType::GetDefaultValue() const {
    if (m_strType == TYPE_YN1) return "N";
    // The floor of 1 gives the store ID "0", which passes its own check; the password, AN2 with
    // minimum 0, gets "" below.
    if (m_strType == TYPE_NS1 || m_strType == TYPE_AN1) return std::string(static_cast<size_t>(std::max(m_nMinLen, 1)), '0');
    if (m_strType == TYPE_AN2) return std::string(static_cast<size_t>(std::max(m_nMinLen, 0)), '0');
    return std::string();
}

bool CParamDef::SetValue(const std::string& value) {
    if (!IsValidValue(value)) return false;
    m_strValue = value;
    return true;
}

std::string CParamMap::GetValue(int number) const {
    const auto it = m_map.find(number);
    return it == m_map.end() ? std::string() : it->second.m_strValue;
}

bool CParamMap::IsEqual(const CParamMap& other) const {
    // Equal sizes, plus each number found in the other map, prove the same set of numbers whatever
    // the iteration order.
    if (m_map.size() != other.m_map.size()) return false;
    for (const auto& [number, mine] : m_map) {
        const auto it = other.m_map.find(number);
        if (it == other.m_map.end()) return false;
        const CParamDef& theirs = it->second;
        if (mine.m_type.m_strType != theirs.m_type.m_strType || mine.m_type.m_nMinLen != theirs.m_type.m_nMinLen ||
            mine.m_type.m_nMaxLen != theirs.m_type.m_nMaxLen ||
            mine.m_type.m_bCheckLength != theirs.m_type.m_bCheckLength)
            return false;
        if (mine.m_strName != theirs.m_strName) return false;
        if (mine.m_strValue != theirs.m_strValue) return false;
    }
    return true;
}

// Sets the version only; the map stays empty until SetDefaults or ParseStorageString runs.
CParamSettings::CParamSettings() : m_strVersion(kVersion) {}

void CParamSettings::SetDefaults() {
    m_strVersion = kVersion;
    m_params.m_map.clear();
    for (const ParamRow& row : kParams) {
        const CParamType type(row.type, row.minLen, row.maxLen);
        std::string value;
        if (row.number == PARAM_NUMPARMS) value = DefaultNumParms();
        else if (row.fixedDefault != nullptr) value = row.fixedDefault;
        else value = type.GetDefaultValue();
        m_params[row.number] = CParamDef(type, row.key, value);
    }
}

bool CParamSettings::ParseStorageString(const std::string& text) {
    CTokenMap tokens;
    SplitToMap(';', text, tokens);
    const std::string versionFound = GetToken(tokens, 1);
    SetDefaults();
    // SetDefaults has just reset m_strVersion, so this compares with kVersion and not with what
    // the object held before.
    if (versionFound != m_strVersion) return false;
    // Token 1 is the version, so parameter 0 is token 2 and parameter 8 is token 10. A refused
    // value leaves the default in place.
    for (int n = PARM_FIRST; n <= PARM_LAST; ++n) m_params[n].SetValue(GetToken(tokens, n + 2));
    return true;
}

// With the defaults the text starts "2;8;" and ends "N;;N;N; ;": the empty password still keeps
// its place between two separators.
std::string CParamSettings::GetStorageString() const {
    std::string text = m_strVersion + ";";
    for (int n = PARM_FIRST; n <= PARM_LAST; ++n) {
        const auto it = m_params.m_map.find(n);
        if (it != m_params.m_map.end()) text += it->second.m_strValue + ";";
    }
    return text;
}

bool IsSecretParam(int number) { return number == PARAM_STORE_KEY || number == PARAM_PASSWORD; }

std::string CParamSettings::FormatDump() const {
    std::string dump = "Param Settings:\n";
    dump += "Ver=" + m_strVersion + "\n";
    for (int n = PARM_FIRST; n <= PARM_LAST; ++n) {
        const auto it = m_params.m_map.find(n);
        if (it == m_params.m_map.end()) continue;
        const CParamDef& def = it->second;
        std::string value = def.m_strValue;
        // The fixed mask hides the length too; an empty value stays empty, so the dump shows that
        // none is set.
        if (IsSecretParam(n) && !value.empty()) value = "********";
        dump += "No." + IntToStr(n) + " " + def.m_strName + "." + def.m_type.m_strType + "." +
                IntToStr(def.m_type.m_nMinLen) + "." + IntToStr(def.m_type.m_nMaxLen) + "." + value + "\n";
    }
    return dump;
}
