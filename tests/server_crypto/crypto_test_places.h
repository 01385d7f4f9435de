/*
 * Gives a test process one temporary directory tree and points its environment, working directory
 * and crypto settings file into it. The first call of Get() runs the private constructor, which
 * does all of this, and later calls return the same object. The destructor deletes the tree, so
 * paths below the root hold only until static destruction.
 */
#pragma once
// The test program's own configuration, data and working directories and its
// crypto settings, made during static initialisation, before any thread could
// read the environment, and removed at exit.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/crypto_service.h"
#include "foundation/files.h"
#include "support/temp_dir.h"

class CCryptoTestPlaces {
public:
    static const CCryptoTestPlaces& Get() {
        static const CCryptoTestPlaces places;
        return places;
    }
    ~CCryptoTestPlaces() {
        // The error_code overload reports a failed removal instead of throwing, which in a
        // destructor would end the process.
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

private:
    CCryptoTestPlaces() {
        std::string pattern = (std::filesystem::temp_directory_path() / "harvane-server-crypto-XXXXXX").string();
        // mkdtemp writes the created name over the six X characters, so the pattern goes into
        // m_root only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_root = pattern;
        std::filesystem::create_directories(m_root + "/config");
        std::filesystem::create_directories(m_root + "/data");
        std::filesystem::create_directories(m_root + "/VORNIC_LOGS");
        ::setenv(CONFIG_DIR_VARIABLE, (m_root + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
        if (::chdir(m_root.c_str()) != 0) std::abort();
        WritePrivateFileText(m_root + "/config/" + CRYPTO_SETTINGS_FILE_NAME,
                      std::string(CRYPTO_SETTING_LOGIN_MATERIAL) + "=54657374204C6F67696E204D6174657269616C\n" +
                          CRYPTO_SETTING_INSTALL_MATERIAL + "=5465737420496E7374616C6C\n" +
                          CRYPTO_SETTING_EVEN_ADDEND + "=3\n" + CRYPTO_SETTING_ODD_ADDEND + "=11\n");
    }

    std::string m_root;
};
