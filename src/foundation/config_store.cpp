#include "foundation/config_store.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <random>

#include "foundation/files.h"
#include "foundation/helpers.h"
#include "foundation/logger.h"

CConfigStore& g_configStore = *new CConfigStore;

namespace {

std::int32_t RandomSeed() {
    std::random_device device;  // the kernel's generator
    return static_cast<std::int32_t>(device());
}

// The seed file holds the decimal text of one 32-bit value.
bool ParseSeed(const std::string& text, std::int32_t& seed) {
    // Eleven characters fit the longest value, "-2147483648". The whole text must be used up, so
    // "123" followed by a newline is refused.
    if (text.empty() || text.size() > 11) return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size()) return false;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return false;
    seed = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

CConfigStore::CConfigStore(std::string directory) : m_directory(std::move(directory)), m_seedGenerator(RandomSeed) {}

std::string CConfigStore::Directory() const { return m_directory.empty() ? GetConfigDirectory() : m_directory; }

void CConfigStore::SetSeedGenerator(SeedGenerator generator) {
    std::lock_guard<std::mutex> lock(m_lock);
    // An empty generator brings back the default, since calling an empty std::function throws.
    m_seedGenerator = generator ? std::move(generator) : SeedGenerator(RandomSeed);
}

bool CConfigStore::LoadConfiguration() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_settings.SetDefaults();
    std::string stored;
    // It holds the store key and the password: ours only, and kept 0600.
    const int error = ReadWholeFile(Directory() + "/" + PARAMETERS_FILE_NAME, stored, platform::CFollowLinks::No,
                                    platform::CFileTrust::Tightened);
    if (error == 0) m_settings.ParseStorageString(stored);
    GetLogger().Log("%s", m_settings.FormatDump().c_str());
    if (error == 0 || error == ENOENT) return true;
    m_lastError = CErrorInfo(static_cast<std::uint32_t>(error), std::string());
    return false;
}

CParamSettings CConfigStore::GetParamSettings() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_settings;
}

// The caller holds m_lock, which is not recursive, so this must not lock it again. A missing file
// and a stored "0" both give seed 0, meaning that one has yet to be made.
bool CConfigStore::ReadStoredSeed(const std::string& path, std::int32_t& seed) {
    std::string text;
    const int error = ReadWholeFile(path, text);
    if (error == ENOENT) {
        seed = 0;  // no seed made yet
        return true;
    }
    if (error != 0) {
        m_lastError = CErrorInfo(static_cast<std::uint32_t>(error), std::string());
        return false;
    }
    if (!ParseSeed(text, seed)) {
        // A damaged seed is not replaced: a new one would change the installation key.
        m_lastError = CErrorInfo(EINVAL, std::string());
        return false;
    }
    return true;
}

bool CConfigStore::LoadInstallSeed() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Cleared first, so after a failure GetInstallSeed returns an empty string and not an earlier
    // seed.
    m_strInstallSeed.clear();
    const std::string directory = Directory();
    const int openError = MakeDirectories(directory);
    if (openError != 0) {
        m_lastError = MakeErrorInfo(static_cast<std::uint32_t>(openError), directory);
        return false;
    }
    const std::string path = directory + "/" + INSTALL_SEED_FILE_NAME;
    std::int32_t seed = 0;
    if (!ReadStoredSeed(path, seed)) return false;
    if (seed == 0) {
        const std::int32_t made = m_seedGenerator();
        std::int32_t readBack = 0;
        // A new seed counts only once it has been read back equal. Zero is refused because it
        // marks an unmade seed.
        const bool stored = made != 0 && WriteFileAtomically(path, IntToStr(made), 0600) == 0 &&
                            ReadStoredSeed(path, readBack) && readBack == made;
        if (!stored) {
            // Puts the marker back, so the next load makes a new seed instead of using one that
            // failed this check.
            WriteFileAtomically(path, "0", 0600);
            m_lastError = CErrorInfo(ERROR_CRYPTO_NOT_SETUP, "Crypto Not Setup Properly -  ! LF !");
            return false;
        }
        seed = made;
    }
    m_strInstallSeed = IntToStr(seed);
    return true;
}

std::string CConfigStore::GetInstallSeed() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_strInstallSeed;
}

// Success does not reset the error, so it is meaningful only right after LoadInstallSeed returned
// false.
CErrorInfo CConfigStore::GetLastErrorInfo() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lastError;
}

// Two calls may straddle a LoadConfiguration; take one GetParamSettings copy when values must
// belong together.
std::string GetParamValue(int number) { return g_configStore.GetParamSettings().GetParamMap().GetValue(number); }
