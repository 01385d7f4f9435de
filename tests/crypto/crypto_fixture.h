#pragma once
// What the crypto tests share: the reference vectors, a private configuration
// and data directory for the process, and the log lines of one step.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

// One vector of the reference file: its key=value lines.
using CVector = std::map<std::string, std::string>;

// The vectors by name (from tests/data/cryptoapi); null when the file is
// missing, unreadable or holds no vector.
const std::map<std::string, CVector>* ReferenceVectors();
std::string ReferenceVectorsFile();

// The vectors are part of the repository: without them a test fails, never skips.
#define REQUIRE_REFERENCE_VECTORS()                                                                   \
    do {                                                                                              \
        if (ReferenceVectors() == nullptr)                                                            \
            FAIL() << "reference vectors could not be read from " << ReferenceVectorsFile();          \
    } while (0)

// A value of a vector; a failure of the test when it is missing.
std::string VectorValue(const std::string& vector, const std::string& key);

// Every test process runs in a temporary directory of its own: the working
// directory (with its VORNIC_LOGS), the configuration directory and the data
// directory, named before main runs so no thread reads the environment while
// it changes.
struct CCryptoTestPlaces {
    std::string root;
    std::string configDir;  // HARVANE_CONFIG_DIR
    std::string dataHome;   // XDG_DATA_HOME
    std::string dataDir;    // what GetDataDirectory() gives
    std::string ContainerFile() const;
    std::string SettingsFile() const;
};
const CCryptoTestPlaces& TestPlaces();

// Runs the step and gives the log lines it wrote, without their time stamps.
template <typename Step>
std::vector<std::string> LogLinesOf(Step&& step);

// Implementation of LogLinesOf.
std::string BeginLogCapture();
std::vector<std::string> EndLogCapture(const std::string& marker);

template <typename Step>
std::vector<std::string> LogLinesOf(Step&& step) {
    const std::string marker = BeginLogCapture();
    step();
    return EndLogCapture(marker);
}
