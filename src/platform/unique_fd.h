#pragma once
// One file descriptor and the duty to close it: closed when its owner goes,
// handed on by a move, never copied. Nothing here throws.
//
// Not for the objects that live for the whole process on purpose (made with
// `new` and never deleted): those never run a destructor, so an owner there
// would close nothing and only look as if it did.

namespace platform {

class CUniqueFd {
public:
    CUniqueFd() noexcept = default;
    explicit CUniqueFd(int fd) noexcept : m_fd(fd) {}
    ~CUniqueFd() { close(); }
    CUniqueFd(CUniqueFd&& other) noexcept : m_fd(other.release()) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;

    // -1 when none is held.
    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }
    // Gives the descriptor up without closing it; -1 afterwards.
    int release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes what is held and takes `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes what is held: 0, or the errno of the failed close (the
    // descriptor is gone all the same; a close is never tried twice).
    int close() noexcept;

private:
    int m_fd = -1;
};

}  // namespace platform
