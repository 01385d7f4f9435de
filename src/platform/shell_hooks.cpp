#include "platform/shell_hooks.h"

#include <atomic>

namespace platform {
namespace {
std::atomic<IShellHooks*> g_hooks{nullptr};
std::atomic<int> g_headlessAnswer{-1};
}  // namespace

void InstallShellHooks(IShellHooks* hooks) { g_hooks.store(hooks); }

IShellHooks* GetShellHooks() { return g_hooks.load(); }

void SetHeadlessMessageBoxAnswer(int answer) { g_headlessAnswer.store(answer); }

int HeadlessMessageBoxAnswer(unsigned type) {
    const int chosen = g_headlessAnswer.load();
    if (chosen >= 0) return chosen;
    // The mask drops the icon bits: 0x24, Yes/No with a question icon, becomes 0x4.
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL: return IDCANCEL;
        case MB_YESNO: return IDNO;
        default: return IDOK;
    }
}

void PostViewMessage(unsigned message) {
    if (IShellHooks* hooks = g_hooks.load()) hooks->PostViewMessage(message);
}

void ShowNotice(const std::string& text) {
    if (IShellHooks* hooks = g_hooks.load()) hooks->ShowNotice(text);
}

}  // namespace platform
