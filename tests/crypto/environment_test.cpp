// The shared parts of the crypto tests (the file name puts it in their program).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/crypto_fixture.h"
#include "foundation/crypto_service.h"
#include "foundation/logger.h"
#include "support/temp_dir.h"

namespace {

// The crypto tests share one temporary directory tree, made before main runs and removed at exit,
// and these are the helpers that work on it. MakePlaces points the configuration and data
// variables into the tree and makes it the working directory. The reference vectors are parsed
// once, on first use, and looked up by vector name and key. A log capture writes a begin and an
// end marker through the logger, then reads the log file until both show and returns the lines
// between them.
CCryptoTestPlaces MakePlaces() {
    CCryptoTestPlaces places;
    std::string pattern = (std::filesystem::temp_directory_path() / "harvane-crypto-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so it needs the string's
    // own buffer, and pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    places.root = pattern;
    places.configDir = places.root + "/config";
    places.dataHome = places.root + "/data";
    // This directory is only named here; the calls below make its parent but not the directory
    // itself.
    places.dataDir = places.dataHome + "/Vornic Applications";
    ::mkdir(places.configDir.c_str(), 0700);
    ::mkdir(places.dataHome.c_str(), 0700);
    ::mkdir((places.root + "/VORNIC_LOGS").c_str(), 0700);
    ::setenv("HARVANE_CONFIG_DIR", places.configDir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", places.dataHome.c_str(), 1);
    // Relative paths now resolve inside the tree, and TodaysLog looks for the log folder under the
    // same root.
    if (::chdir(places.root.c_str()) != 0) std::abort();
    return places;
}

// Made during static initialisation, before any thread exists.
const CCryptoTestPlaces g_places = MakePlaces();

// Defined after g_places, so it is destroyed before it and the root path is still valid in the
// destructor. The error_code form of remove_all reports a failure without throwing, and an
// exception leaving a destructor would end the program.
struct CPlacesCleanup {
    ~CPlacesCleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(g_places.root, ignored);
    }
} g_cleanup;

// The format is lines of key=value, where "vector=NAME" opens a vector and the pairs after it
// belong to it. A repeated key keeps its last value, and a vector without pairs gets no entry.
std::map<std::string, CVector> LoadVectors(bool& found) {
    std::map<std::string, CVector> vectors;
    std::ifstream in(ReferenceVectorsFile());
    std::string line, current;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        // The split is at the first equals sign, so a value may contain more of them.
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "vector") current = value;
        else vectors[current][key] = value;
    }
    // A directory, a read error or a file with no vector in it is as good as none.
    found = in.eof() && !in.bad() && !vectors.empty();
    return vectors;
}

}  // namespace

std::string CCryptoTestPlaces::ContainerFile() const {
    return dataDir + "/" + CRYPTO_CONTAINER_NAME + ".keyset";
}

std::string CCryptoTestPlaces::SettingsFile() const { return configDir + "/" + CRYPTO_SETTINGS_FILE_NAME; }

const CCryptoTestPlaces& TestPlaces() { return g_places; }

std::string ReferenceVectorsFile() { return std::string(HARVANE_VECTORS_DIR) + "/cryptoapi.txt"; }

// The file is read on the first call and the result kept, also when it was a failure. A null
// return means there are no usable vectors, which callers must check.
const std::map<std::string, CVector>* ReferenceVectors() {
    static bool found = false;
    static const std::map<std::string, CVector> vectors = LoadVectors(found);
    return found ? &vectors : nullptr;
}

// Without a vectors file the result is an empty string and no failure; with one, an unknown vector
// or key fails the running test.
std::string VectorValue(const std::string& vector, const std::string& key) {
    const auto* vectors = ReferenceVectors();
    if (vectors == nullptr) return std::string();
    const auto v = vectors->find(vector);
    if (v == vectors->end()) {
        ADD_FAILURE() << "no vector " << vector;
        return std::string();
    }
    const auto k = v->second.find(key);
    if (k == v->second.end()) {
        ADD_FAILURE() << "no " << key << " in vector " << vector;
        return std::string();
    }
    return k->second;
}

namespace {

// The name is worked out from the local date on each call, so a poll that runs past midnight turns
// to the new day's file.
std::string TodaysLog() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return ReadFileText(g_places.root + "/" + LogFileName("VORNIC_LOGS", "TVK", local, false));
}

// The log file's lines without separators and time stamps.
std::vector<std::string> LogLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Steps over the two separator characters. After a last line without them, start is past
        // the size and the loop ends.
        start = end + 2;
        if (line == "----------" || line.empty()) continue;
        // A stamp is ten characters, with brackets at positions 0 and 9: "[12:34:56]Ready" becomes
        // "Ready".
        if (line.size() >= 10 && line[0] == '[' && line[9] == ']') line.erase(0, 10);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

// The counter gives each capture its own marker, so markers of earlier captures in the same file
// are not mistaken for this one. The caller hands the marker back to EndLogCapture.
std::string BeginLogCapture() {
    static std::atomic<int> counter{0};
    const std::string marker = "crypto-test-step-" + std::to_string(counter++);
    GetLogger().Log("%s", (marker + " begin").c_str());
    return marker;
}

std::vector<std::string> EndLogCapture(const std::string& marker) {
    GetLogger().Log("%s", (marker + " end").c_str());
    std::vector<std::string> lines;
    // The file is polled because the lines may not be in it yet when Log returns; the pauses add
    // up to 10 seconds before the test fails.
    for (int i = 0; i < 1000; ++i) {
        lines = LogLines(TodaysLog());
        // Whole lines are compared, so step 1 does not match step 10.
        const auto begin = std::find(lines.begin(), lines.end(), marker + " begin");
        const auto end = std::find(lines.begin(), lines.end(), marker + " end");
        if (begin != lines.end() && end != lines.end()) return std::vector<std::string>(begin + 1, end);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the log never showed " << marker;
    return {};
}
