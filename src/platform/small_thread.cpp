#include "platform/small_thread.h"

#include <memory>

namespace platform {
namespace {

void* RunThread(void* start) {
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
