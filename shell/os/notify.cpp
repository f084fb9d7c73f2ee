// Readiness and stopping reported to the service manager's notify socket, by hand.
#include "shell/service.h"

#include "foundation/fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace tv {

// Sends the given state text as one datagram to the socket named by NOTIFY_SOCKET. Without that
// variable, or with an address it cannot use, it returns false and sends nothing.
bool notify_service_manager(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == 0)
        return false;
    size_t len = std::strlen(path);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if ((path[0] != '/' && path[0] != '@') || len >= sizeof sa.sun_path)
        return false;
    std::memcpy(sa.sun_path, path, len);
    if (path[0] == '@')
        sa.sun_path[0] = 0; // an abstract socket
    unique_fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s)
        return false;
    // Counts only the bytes of the name: for an abstract socket, trailing zeros would become part
    // of the name and match no listener.
    socklen_t sl = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    ssize_t n;
    do
        n = sendto(s.get(), state.data(), state.size(), MSG_NOSIGNAL,
                   reinterpret_cast<sockaddr*>(&sa), sl);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(state.size());
}

} // namespace tv
