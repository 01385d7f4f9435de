#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void CUniqueFd::reset(int fd) noexcept {
    if (fd == m_fd) return;  // taking the one already held must not close it
    close();
    m_fd = fd;
}

int CUniqueFd::close() noexcept {
    if (m_fd < 0) return 0;
    // Linux frees the number even when close reports an error (EINTR
    // included), so it is never closed again: by then it may be another's.
    const int error = ::close(m_fd) == 0 ? 0 : errno;
    m_fd = -1;
    return error;
}

}  // namespace platform
