#include "platform/small_thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

namespace platform {
namespace {

// Set on the threads made here: only their stacks are given back in part.
thread_local bool t_ownStack = false;

void* RunThread(void* start) {
    t_ownStack = true;
    const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(start));
    try {
        (*run)();
    } catch (...) {
        // Nothing may leave a thread's start routine.
    }
    return nullptr;
}

bool Create(pthread_t& thread, std::function<void()> run, std::size_t stackBytes, bool detached) {
    auto start = std::make_unique<std::function<void()>>(std::move(run));
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attributes, stackBytes) == 0;
    if (ok && detached) ok = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
    if (ok) ok = pthread_create(&thread, &attributes, &RunThread, start.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (ok) start.release();  // the thread frees it
    return ok;
}

}  // namespace

bool StartDetachedThread(std::function<void()> run, std::size_t stackBytes) {
    pthread_t thread;
    return Create(thread, std::move(run), stackBytes, true);
}

void ReleaseUnusedStack() {
    if (!t_ownStack) return;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    std::size_t size = 0, guard = 0;
    const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0 &&
                       pthread_attr_getguardsize(&attributes, &guard) == 0;
    pthread_attr_destroy(&attributes);
    if (!known || low == nullptr) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // A page stays for the wait that follows; deeper calls later fault in
    // fresh pages as they need them.
    constexpr std::uintptr_t kKeptBelow = 4 * 1024;
    const auto depth = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t bottom = (reinterpret_cast<std::uintptr_t>(low) + guard + page - 1) / page * page;
    if (depth < bottom + kKeptBelow + page) return;
    const std::uintptr_t top = (depth - kKeptBelow) / page * page;
    // Stacks grow down: everything between the bottom and the kept room is unused now.
    ::madvise(reinterpret_cast<void*>(bottom), top - bottom, MADV_DONTNEED);
}

CSmallThread::~CSmallThread() { Join(); }

bool CSmallThread::Start(std::function<void()> run, std::size_t stackBytes) {
    Join();
    m_started = Create(m_thread, std::move(run), stackBytes, false);
    return m_started;
}

void CSmallThread::Join() {
    if (!m_started) return;
    pthread_join(m_thread, nullptr);
    m_started = false;
}

}  // namespace platform
