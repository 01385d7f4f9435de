// Reading the deployment's secrets leaves no copy of a key material in
// memory that has been given back: every block the C++ library frees while
// the file is read and the keys are made is searched for the material.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "crypto/crypto_fixture.h"
#include "foundation/crypto_service.h"
#include "foundation/deployment_secrets.h"
#include "support/temp_dir.h"

namespace {

// What the freed blocks are searched for while a search is on.
struct CFreedSearch {
    std::atomic<bool> on{false};
    std::vector<std::string> patterns;  // set before `on`, read only while it is
    std::atomic<int> found{0};
};
CFreedSearch& Search() {
    static CFreedSearch* search = new CFreedSearch;
    return *search;
}

void SearchFreed(void* block) {
    CFreedSearch& search = Search();
    if (block == nullptr || !search.on.load()) return;
    const std::size_t size = malloc_usable_size(block);
    for (const std::string& pattern : search.patterns)
        if (memmem(block, size, pattern.data(), pattern.size()) != nullptr) search.found.fetch_add(1);
}

}  // namespace

// The program's own allocations, through malloc, so that each freed block can
// be looked at before it goes back.
void* operator new(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* block) noexcept {
    SearchFreed(block);
    std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }

namespace {

const std::string kLoginHex = "5A17C3E9B24D806F1E92A7C450D38B61";
const std::string kInstallHex = "C0FFEE11D00DBEEF";

std::string Bytes(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

TEST(SecretsWipeTest, NoCopyOfAKeyMaterialIsFreedUnwipedWhileTheFileIsReadAndTheKeysMade) {
    const std::string file = TestPlaces().SettingsFile();
    const std::string before = ReadFileText(file);
    // Lower case too: the file's text is not the clients' form.
    WritePrivateFileText(file, "# the deployment's values\nLoginKeyMaterial = " + kLoginHex +
                                   "\r\nInstallKeyMaterial=c0ffee11d00dbeef\nEvenPositionAddend=7\n"
                                   "OddPositionAddend=250\n");
    CFreedSearch& search = Search();
    search.patterns = {kLoginHex, "c0ffee11d00dbeef", Bytes(kLoginHex), Bytes(kInstallHex)};
    search.found = 0;
    search.on = true;
    {
        CDeploymentSecrets secrets;
        std::uint32_t code = 0;
        std::string why;
        EXPECT_TRUE(secrets.Load(code, why)) << why;
        EXPECT_EQ(secrets.m_loginMaterial.size(), 16u);
    }
    const bool started = g_crypto.Initialize();
    g_crypto.Shutdown();
    search.on = false;
    WritePrivateFileText(file, before);
    EXPECT_TRUE(started) << g_crypto.GetStartFailureText();
    EXPECT_EQ(search.found.load(), 0) << "freed blocks still held a key material";
}
