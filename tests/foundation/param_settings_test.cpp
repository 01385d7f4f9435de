/*
 * Checks the parameter settings from the single value up to the stored text and the dump.
 * CParamType decides whether a value is acceptable, CParamDef applies that decision when a value
 * is set, and CParamSettings holds the numbered definitions and converts them to and from text
 * separated by semicolons. The tables feed values and whole texts through these steps and compare
 * what is kept afterwards. The remaining tests cover comparing, copying and looking up the map,
 * and hiding secrets in the dump.
 */
#include "foundation/param_settings.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "foundation/shared_constants.h"

namespace {

// SetDefaults is needed because a newly constructed CParamSettings answers every lookup as if
// empty, as the last check of GetValueOfAnAbsentNumberIsEmpty shows.
CParamSettings Defaults() {
    CParamSettings settings;
    settings.SetDefaults();
    return settings;
}

// getline yields no extra empty line after a final newline, so the line counts below hold whether
// or not the dump ends with one.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// One value tried against a type code and its length bounds.
struct TypeCase {
    const char* type;
    int minLen;
    int maxLen;
    const char* value;
    bool valid;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.type << " '" << c.value << "'"; }

class ParamTypeTest : public ::testing::TestWithParam<TypeCase> {};

// The bounds are printed as well on failure, since the same value may pass or fail depending on
// them.
TEST_P(ParamTypeTest, AppliesTheRuleOfItsCode) {
    const TypeCase& c = GetParam();
    EXPECT_EQ(CParamType(c.type, c.minLen, c.maxLen).IsValidValue(c.value), c.valid)
        << c.type << " " << c.minLen << ".." << c.maxLen << " '" << c.value << "'";
}

// YN1 takes "Y" although its bounds are 0 and 0, because its length is not checked. AN2 accepts
// blanks, semicolons and \x7F but neither a tab nor \xE9. Codes are case-sensitive: "ns1" is
// unknown and refuses even "1", just as INV refuses even an empty value within its bounds.
INSTANTIATE_TEST_SUITE_P(
    Rules, ParamTypeTest,
    ::testing::Values(TypeCase{"NS1", 1, 2, "8", true}, TypeCase{"NS1", 1, 2, "08", true},
                      TypeCase{"NS1", 1, 2, "123", false}, TypeCase{"NS1", 1, 2, "", false},
                      TypeCase{"NS1", 1, 2, "-1", false}, TypeCase{"NS1", 1, 2, "1a", false},
                      TypeCase{"YN1", 0, 0, "Y", true}, TypeCase{"YN1", 0, 0, "N", true},
                      TypeCase{"YN1", 0, 0, "y", false}, TypeCase{"YN1", 0, 0, "YES", false},
                      TypeCase{"YN1", 0, 0, "", false}, TypeCase{"AN1", 1, 24, "Store42", true},
                      TypeCase{"AN1", 1, 24, "Store 42", false}, TypeCase{"AN1", 1, 24, "a-b", false},
                      TypeCase{"AN1", 1, 3, "abcd", false}, TypeCase{"AN2", 0, 12, "", true},
                      TypeCase{"AN2", 1, 40, " ", true}, TypeCase{"AN2", 1, 40, "  a~\x7F", true},
                      TypeCase{"AN2", 1, 40, "caf\xE9", false}, TypeCase{"AN2", 1, 40, "tab\there", false},
                      TypeCase{"AN2", 1, 40, "a;b", true}, TypeCase{"INV", 0, 10, "x", false},
                      TypeCase{"INV", 0, 10, "", false}, TypeCase{"ns1", 0, 10, "1", false}));

// Defaults are zeros up to the minimum length: NS1 with minimum 3 gives "000". AN1 still gives one
// "0" at minimum 0, while AN2 gives an empty value there. An unknown code has an empty default.
TEST(ParamTypeTest, DefaultsFollowTheCode) {
    EXPECT_EQ(CParamType("NS1", 1, 2).GetDefaultValue(), "0");
    EXPECT_EQ(CParamType("NS1", 3, 5).GetDefaultValue(), "000");
    EXPECT_EQ(CParamType("AN1", 0, 5).GetDefaultValue(), "0");
    EXPECT_EQ(CParamType("AN2", 0, 12).GetDefaultValue(), "");
    EXPECT_EQ(CParamType("AN2", 2, 12).GetDefaultValue(), "00");
    EXPECT_EQ(CParamType("YN1", 0, 0).GetDefaultValue(), "N");
    EXPECT_EQ(CParamType("XYZ", 1, 1).GetDefaultValue(), "");
    EXPECT_TRUE(CParamType("AN2", 0, 1).m_bCheckLength);
    EXPECT_FALSE(CParamType("YN1", 0, 0).m_bCheckLength);
    EXPECT_EQ(CParamDef().m_type.m_strType, "INV");
}

// A refused value must leave the old one in place, since parsing relies on this kind of fallback
// to defaults. A default-constructed definition has type INV and so refuses everything tried, even
// an empty string.
TEST(ParamDefTest, SetValueKeepsTheOldValueWhenRefused) {
    CParamDef def(CParamType("YN1", 0, 0), "FLAG", "N");
    EXPECT_FALSE(def.SetValue("y"));
    EXPECT_EQ(def.m_strValue, "N");
    EXPECT_TRUE(def.SetValue("Y"));
    EXPECT_EQ(def.m_strValue, "Y");
    CParamDef empty;
    EXPECT_FALSE(empty.SetValue(""));
}

// The version comes first, then one value per parameter, each closed by a semicolon. The "8" after
// the version is the value of parameter 0, not a count of what follows; the numbers 0 to 8 make
// nine parameters. An empty password shows as two semicolons in a row.
TEST(ParamSettingsTest, DefaultsGiveTheDocumentedStoredText) {
    EXPECT_EQ(Defaults().GetStorageString(), std::string("2;8;") + DEFAULT_PROCESSOR_HOST + ";0;0;N;;N;N; ;");
    EXPECT_EQ(PARM_LAST - PARM_FIRST + 1, 9);
}

struct ParseCase {
    const char* text;
    bool result;
    std::string expectedStorage;  // after the parse
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseStorageStringTest : public ::testing::TestWithParam<ParseCase> {};

// The settings start without defaults, so ParseStorageString has to fill them in itself, even when
// it returns false. The version stays "2" after a text with another version was refused.
TEST_P(ParseStorageStringTest, TakesEachValidValueAndKeepsDefaultsOtherwise) {
    CParamSettings settings;
    EXPECT_EQ(settings.ParseStorageString(GetParam().text), GetParam().result);
    EXPECT_EQ(settings.GetStorageString(), GetParam().expectedStorage) << GetParam().text;
    EXPECT_EQ(settings.GetVersion(), "2");
}

// Must stay above kDefaultText, which is built from it: globals in one file are initialised in the
// order they are defined.
const std::string kDefaultHost = DEFAULT_PROCESSOR_HOST;
const std::string kDefaultText = "2;8;" + kDefaultHost + ";0;0;N;;N;N; ;";

// Only the version decides the result, and it is compared as text, so "02" is refused. Bad values
// do not make the parse fail. In the row starting "2;-1;h", "K 1" has a blank, "y" is lower case,
// the password has 13 characters for a limit of 12 and the partner name 41 for a limit of 40, so
// each of these keeps its default while h, S and the last Y are taken.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseStorageStringTest,
    ::testing::Values(
        ParseCase{"", false, kDefaultText}, ParseCase{"1;8;h;S;K;Y;pw;Y;Y;P;", false, kDefaultText},
        ParseCase{"02;8;h;S;K;Y;pw;Y;Y;P;", false, kDefaultText}, ParseCase{"2;", true, kDefaultText},
        ParseCase{"2", true, kDefaultText},
        ParseCase{"2;8;host.example;Store1;Key1;Y;secret;Y;Y;Partner;", true,
                  "2;8;host.example;Store1;Key1;Y;secret;Y;Y;Partner;"},
        // Each bad value keeps its default while the good ones are taken.
        ParseCase{"2;-1;h;S;K 1;y;1234567890123;YES;Y;12345678901234567890123456789012345678901;", true,
                  "2;8;h;S;0;N;;N;Y; ;"},
        ParseCase{"2;8;h;S;K-1;N;pw;N;N;caf\xE9;", true, "2;8;h;S;0;N;pw;N;N; ;"},
        ParseCase{"2;8;h;S;K;N;;N;N;   ;", true, "2;8;h;S;K;N;;N;N;   ;"},
        // An absent token leaves the default; tokens after the tenth are ignored.
        ParseCase{"2;8;h", true, "2;8;h;0;0;N;;N;N; ;"},
        ParseCase{"2;8;h;S;K;N;;N;N;P;extra;more;", true, "2;8;h;S;K;N;;N;N;P;"}));

// The values differ from the defaults and include blanks, so a copy that merely fell back to
// defaults would not compare equal.
TEST(ParamSettingsTest, StoredTextRoundTripsToAnEqualSet) {
    CParamSettings settings;
    ASSERT_TRUE(settings.ParseStorageString("2;8;host.example;Store1;Key1;Y;p w;Y;N;Partner Co;"));
    CParamSettings copy;
    ASSERT_TRUE(copy.ParseStorageString(settings.GetStorageString()));
    EXPECT_TRUE(copy.GetParamMap().IsEqual(settings.GetParamMap()));
}

TEST(ParamSettingsTest, IsEqualSeesEveryDifference) {
    const CParamSettings defaults = Defaults();
    CParamSettings copy = defaults;
    EXPECT_TRUE(copy.GetParamMap().IsEqual(defaults.GetParamMap()));

    CParamSettings caseOnly = defaults;
    caseOnly.m_params[1].m_strValue = "EFSNET.CONCORDEFSNET.COM";
    EXPECT_FALSE(caseOnly.GetParamMap().IsEqual(defaults.GetParamMap()));

    // Compared in both directions, because a check that walked only one of the maps could miss an
    // entry found only in the other.
    CParamSettings fewer = defaults;
    fewer.m_params.m_map.erase(8);
    EXPECT_FALSE(fewer.GetParamMap().IsEqual(defaults.GetParamMap()));
    EXPECT_FALSE(defaults.GetParamMap().IsEqual(fewer.GetParamMap()));

    // Value and name are unchanged here; only the upper length bound moves from 40 to 41.
    CParamSettings otherBounds = defaults;
    otherBounds.m_params[8].m_type.m_nMaxLen = 41;
    EXPECT_FALSE(otherBounds.GetParamMap().IsEqual(defaults.GetParamMap()));

    CParamSettings otherKey = defaults;
    otherKey.m_params[2].m_strName = "STORE KEY";
    EXPECT_FALSE(otherKey.GetParamMap().IsEqual(defaults.GetParamMap()));

    // Same number of entries and the same definition, but filed under 9 instead of 8, so the
    // numbers must be compared too.
    CParamSettings renumbered = defaults;
    renumbered.m_params.m_map.erase(8);
    renumbered.m_params[9] = defaults.GetParamMap().m_map.at(8);
    EXPECT_FALSE(renumbered.GetParamMap().IsEqual(defaults.GetParamMap()));
}

// A change to the copy must not reach the original, whose parameter 5 stays empty.
TEST(ParamSettingsTest, CopiesAreIndependent) {
    const CParamSettings defaults = Defaults();
    CParamSettings copy = defaults;
    copy.m_params[5].m_strValue = "changed";
    EXPECT_EQ(defaults.GetParamMap().GetValue(5), "");
    CParamMap map = defaults.GetParamMap();
    map = map;  // self-assignment leaves the map as it was
    EXPECT_TRUE(map.IsEqual(defaults.GetParamMap()));
}

TEST(ParamSettingsTest, GetValueOfAnAbsentNumberIsEmpty) {
    // Taken as a copy because the settings it comes from are a temporary that is gone after this
    // statement.
    const CParamMap map = Defaults().GetParamMap();
    // An absent number gives the same answer as a parameter whose value is empty, so GetValue
    // alone cannot tell the two apart.
    EXPECT_EQ(map.GetValue(9), "");
    EXPECT_EQ(map.GetValue(-1), "");
    EXPECT_EQ(map.GetValue(0), "8");
    EXPECT_EQ(CParamSettings().GetParamMap().GetValue(0), "");
}

// A heading and a version line precede the nine parameters, so parameter n stands at lines[n + 2].
// Each shows name, type, minimum, maximum and value, joined by dots. Both secrets print as eight
// asterisks although they have 9 and 10 characters, so the dump does not give away their length.
TEST(ParamSettingsTest, DumpShowsEveryParameterButNeverTheSecrets) {
    CParamSettings settings;
    ASSERT_TRUE(settings.ParseStorageString("2;8;host.example;Store1;SecretKey;Y;pass%sword;N;N;P;"));
    const auto lines = Lines(settings.FormatDump());
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "Param Settings:");
    EXPECT_EQ(lines[1], "Ver=2");
    EXPECT_EQ(lines[2], "No.0 NUMPARMS.NS1.1.2.8");
    EXPECT_EQ(lines[3], "No.1 DESTINATION HOST.AN2.1.50.host.example");
    EXPECT_EQ(lines[4], "No.2 STORE ID.AN1.1.24.Store1");
    EXPECT_EQ(lines[5], "No.3 STORE KEY.AN1.1.100.********");
    EXPECT_EQ(lines[6], "No.4 USE QORL CLIENT/SERVER PASSWORD.YN1.0.0.Y");
    EXPECT_EQ(lines[7], "No.5 QORL CLIENT/SERVER PASSWORD.AN2.0.12.********");
    EXPECT_EQ(lines[8], "No.6 DO NOT CONNECT TO HOST ON STARTUP.YN1.0.0.N");
    EXPECT_EQ(lines[9], "No.7 GO TO SYSTEM TRAY WHEN MINIMIZED.YN1.0.0.N");
    EXPECT_EQ(lines[10], "No.8 PARTNER NAME.AN2.1.40.P");
    EXPECT_EQ(settings.FormatDump().find("SecretKey"), std::string::npos);
    // The search is for lower case, so the word PASSWORD in the parameter names does not match.
    EXPECT_EQ(settings.FormatDump().find("pass"), std::string::npos);
}

// An empty secret is not masked, so a reader of the dump can see that no password is set.
TEST(ParamSettingsTest, DumpOfTheDefaultsShowsEmptySecretsAsNothing) {
    const auto lines = Lines(Defaults().FormatDump());
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[5], "No.3 STORE KEY.AN1.1.100.********");  // the default "0" is a value too
    EXPECT_EQ(lines[7], "No.5 QORL CLIENT/SERVER PASSWORD.AN2.0.12.");
}
