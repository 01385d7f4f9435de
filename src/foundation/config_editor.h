#pragma once
// The operator's way to see and change the stored parameters: the program's
// command line. A change takes effect at the next start.

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

class CParamDef;

// The stored settings as the log shows them (secrets masked), with a word on
// what was found in the store.
std::string ShowStoredSettings(const std::string& directory);

// Sets parameter `number` in the stored text. Refuses a value that fails the
// parameter's type rule or holds ';', and an unknown number; then nothing is
// written. `message` says what happened either way.
bool SetStoredParameter(const std::string& directory, int number, const std::string& value, std::string& message);

// Sets several parameters in one write: every value is checked first, and
// one refused value leaves the stored text as it was.
bool SetStoredParameters(const std::string& directory, const std::vector<std::pair<int, std::string>>& values,
                         std::string& message);

// "STORE ID takes a value of type AN1 with 1 to 24 characters (letters and
// digits only)": what a refusal says of the parameter's rule.
std::string DescribeParamRule(const CParamDef& def);

// The program's command line (arguments after the program name): --settings,
// --set N VALUE, --set N - (one line of `in`). Secret parameters are taken
// from `in` only; end of input sets nothing. Returns the exit code.
int RunSettingsCommand(const std::vector<std::string>& args, const std::string& directory, std::istream& in,
                       std::ostream& out, std::ostream& err);
