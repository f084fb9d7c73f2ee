// Blocking TCP for the update checker (see update_socket.h).
#include "ui/os/update_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tv {

namespace {
constexpr int slice_ms = 100; // how often a wait looks at the stop flag
}

bool update_socket::wait(short events, int ms, std::string& why) {
    for (int waited = 0;;) {
        if (m_stop.load()) {
            why = "stopped";
            return false;
        }
        pollfd p{m_fd.get(), events, 0};
        const int step = std::min(slice_ms, ms - waited);
        const int r = ::poll(&p, 1, step);
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR) {
            why = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        waited += step;
        if (waited >= ms) {
            why = "no answer within " + std::to_string(ms) + " ms";
            return false;
        }
    }
}

bool update_socket::connect(const std::string& host, uint16_t port, int connect_ms,
                            std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int e = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); e != 0 || !found) {
        why = "cannot resolve " + host + ": " + ::gai_strerror(e);
        return false;
    }
    sockaddr_in to{};
    std::memcpy(&to, found->ai_addr, sizeof to);
    ::freeaddrinfo(found);
    to.sin_port = htons(port);
    m_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!m_fd) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::connect(m_fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            why = std::string("connect: ") + std::strerror(errno);
            return false;
        }
        if (!wait(POLLOUT, connect_ms, why))
            return false;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            why = std::string("connect: ") + std::strerror(err);
            return false;
        }
    }
    return true;
}

bool update_socket::send_all(std::string_view data, std::string& why) {
    while (!data.empty()) {
        const ssize_t n = ::send(m_fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            why = std::string("send: ") + std::strerror(errno);
            return false;
        }
        if (!wait(POLLOUT, m_idle_ms, why))
            return false;
    }
    return true;
}

long update_socket::receive(char* buf, size_t max, std::string& why) {
    for (;;) {
        const ssize_t n = ::recv(m_fd.get(), buf, max, 0);
        if (n >= 0)
            return long(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            why = std::string("recv: ") + std::strerror(errno);
            return -1;
        }
        if (!wait(POLLIN, m_idle_ms, why))
            return -1;
    }
}

} // namespace tv
