#pragma once
// Threads that live for one post or one client connection, on a stack sized
// for what they call instead of the system's 8 MiB default: creating and
// ending thousands of them then costs little, and thousands in flight at once
// need little memory.

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace platform {

// What a post or a client session needs, measured (a post over TLS, its
// full handshake included, used about 20 KiB in the debug build and 23 KiB
// under AddressSanitizer) with a wide margin. ThreadSanitizer keeps a block of
// about 800 KiB per thread in the thread's static TLS, which glibc places in
// the same mapping as the stack.
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t SMALL_THREAD_STACK_BYTES = 2 * 1024 * 1024;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t SMALL_THREAD_STACK_BYTES = 1024 * 1024;
#else
inline constexpr std::size_t SMALL_THREAD_STACK_BYTES = 256 * 1024;
#endif

// Starts `run` on a thread of its own that nobody joins; false when no thread
// could be made (nothing runs then).
bool StartDetachedThread(std::function<void()> run, std::size_t stackBytes = SMALL_THREAD_STACK_BYTES);

// Gives the pages of the calling thread's stack that lie well below its
// current depth back to the system, for a thread about to sleep for seconds
// after deep work (a timed-out post's hold): thousands of them would each keep
// their deepest pages. Those pages are only ever touched again as fresh zero
// pages. Not for every post: each call costs the process a TLB flush on every
// core it runs on. Only on the threads started here (any other thread's stack
// is left alone), and not where its bounds cannot be read.
void ReleaseUnusedStack();

// A thread that is joined, with the small stack.
class CSmallThread {
public:
    CSmallThread() = default;
    // Joins a thread still running: it is never left behind.
    ~CSmallThread();
    CSmallThread(const CSmallThread&) = delete;
    CSmallThread& operator=(const CSmallThread&) = delete;

    // False when no thread could be made.
    bool Start(std::function<void()> run, std::size_t stackBytes = SMALL_THREAD_STACK_BYTES);
    void Join();

private:
    pthread_t m_thread{};
    bool m_started = false;
};

}  // namespace platform
