#pragma once
// The numbered configuration parameters: their types, the set, its stored text
// form and its readable dump.

#include <string>
#include <unordered_map>

class CParamType {
public:
    CParamType() : CParamType("INV", 0, 0) {}
    CParamType(const std::string& type, int minLen, int maxLen);
    virtual ~CParamType() = default;
    CParamType(const CParamType&) = default;
    CParamType& operator=(const CParamType&) = default;

    bool IsValidValue(const std::string& value) const;
    std::string GetDefaultValue() const;

    std::string m_strType;
    int m_nMinLen;
    int m_nMaxLen;
    bool m_bCheckLength;
};

class CParamDef {
public:
    CParamDef() = default;
    CParamDef(const CParamType& type, const std::string& name, const std::string& value)
        : m_strName(name), m_strValue(value), m_type(type) {}
    virtual ~CParamDef() = default;
    CParamDef(const CParamDef&) = default;
    CParamDef& operator=(const CParamDef&) = default;

    bool IsValidValue(const std::string& value) const { return m_type.IsValidValue(value); }
    // Stores the value only when its type accepts it.
    bool SetValue(const std::string& value);

    std::string m_strName;
    std::string m_strValue;
    CParamType m_type;
};

class CParamMap {
public:
    CParamMap() = default;
    virtual ~CParamMap() = default;
    CParamMap(const CParamMap&) = default;
    CParamMap& operator=(const CParamMap&) = default;

    // "" for a number that is not present.
    std::string GetValue(int number) const;
    bool IsEqual(const CParamMap& other) const;

    // Lookup-or-insert by number.
    CParamDef& operator[](int number) { return m_map[number]; }

    std::unordered_map<int, CParamDef> m_map;
};

// Parameter numbers with a meaning of their own.
enum ParamNumber {
    PARAM_NUMPARMS = 0,
    PARAM_DESTINATION_HOST = 1,
    PARAM_STORE_ID = 2,
    PARAM_STORE_KEY = 3,
    PARAM_USE_PASSWORD = 4,
    PARAM_PASSWORD = 5,
    PARAM_NO_CONNECT_ON_STARTUP = 6,
    PARAM_TRAY_WHEN_MINIMIZED = 7,
    PARAM_PARTNER_NAME = 8,
};

// The production host of the payment processor: parameter 1's default.
inline constexpr char DEFAULT_PROCESSOR_HOST[] = "efsnet.concordefsnet.com";

class CParamSettings {
public:
    CParamSettings();
    virtual ~CParamSettings() = default;
    CParamSettings(const CParamSettings&) = default;
    CParamSettings& operator=(const CParamSettings&) = default;

    void SetDefaults();
    // False (and the defaults) when the text is not of this version.
    bool ParseStorageString(const std::string& text);
    std::string GetStorageString() const;
    // The settings for the log; the store key and the password never show.
    std::string FormatDump() const;
    CParamMap GetParamMap() const { return m_params; }
    std::string GetVersion() const { return m_strVersion; }

    CParamMap m_params;
    std::string m_strVersion;
};

// The secret parameters, which no dump or listing shows.
bool IsSecretParam(int number);
