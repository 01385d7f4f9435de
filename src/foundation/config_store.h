#pragma once
// The process-wide holder of the current settings and the installation seed.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/error_info.h"
#include "foundation/param_settings.h"

// Files in the configuration directory.
inline constexpr char PARAMETERS_FILE_NAME[] = "Parameters";
inline constexpr char INSTALL_SEED_FILE_NAME[] = "InstallSeed";

inline constexpr std::uint32_t ERROR_CRYPTO_NOT_SETUP = 10001;

class CConfigStore {
public:
    // An empty directory means GetConfigDirectory() at each use.
    explicit CConfigStore(std::string directory = std::string());
    CConfigStore(const CConfigStore&) = delete;
    CConfigStore& operator=(const CConfigStore&) = delete;

    // False when a stored text is there but may not be read (another user's,
    // not a regular file, a link): the defaults hold then, and
    // GetLastErrorInfo says why.
    bool LoadConfiguration();
    CParamSettings GetParamSettings();
    bool LoadInstallSeed();
    std::string GetInstallSeed();
    CErrorInfo GetLastErrorInfo();

    // How a new seed is made; tests replace it.
    using SeedGenerator = std::function<std::int32_t()>;
    void SetSeedGenerator(SeedGenerator generator);

    std::string Directory() const;

private:
    bool ReadStoredSeed(const std::string& path, std::int32_t& seed);

    std::mutex m_lock;
    CParamSettings m_settings;
    std::string m_strInstallSeed;
    CErrorInfo m_lastError;
    const std::string m_directory;
    SeedGenerator m_seedGenerator;
};

// Never destroyed: sender threads that nobody joins read the settings until
// the process is gone.
extern CConfigStore& g_configStore;

// A fresh copy of one current value, as every reader takes it.
std::string GetParamValue(int number);
