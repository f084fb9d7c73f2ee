// Blocking TCP for the update checker (see update_socket.h).
#include "ui/os/update_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tv {

namespace {
constexpr int slice_ms = 100; // how often a wait looks at the stop flag

// Atomic because a look-up may be set on one thread while a worker loads it on another; a look-up
// already started keeps the function it loaded.
std::atomic<resolve_lookup_fn> g_lookup{system_lookup};

// What a look-up thread hands back; shared, since the thread may outlive the socket that asked.
struct lookup_result {
    // The mutex guards the fields below. The done flag, not the notification, is what the waiter
    // trusts, so a look-up that finishes before the wait begins is not missed.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int32_t error = 0;
    uint32_t addr = 0; // network order
};
} // namespace

void set_update_lookup(resolve_lookup_fn fn) { g_lookup = fn ? fn : system_lookup; }

// The thread is detached and takes its own copies of host and of the shared pointer. A stop can
// therefore return from here at once, while the late answer still lands in live memory and is
// freed with the last holder.
bool update_socket::resolve(const std::string& host, uint32_t& addr, std::string& why) {
    auto r = std::make_shared<lookup_result>();
    try {
        std::thread([r, host, fn = g_lookup.load()] {
            std::vector<uint32_t> found;
            // The look-up runs without the lock, or the waiter could not wake to check the stop
            // flag while a name server stays silent.
            int32_t e = fn(host, found);
            if (e == 0 && found.empty())
                e = EAI_NONAME;
            std::lock_guard<std::mutex> l(r->m);
            r->error = e;
            r->addr = e == 0 ? htonl(found.front()) : 0;
            r->done = true;
            r->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        why = "cannot resolve " + host + ": no thread for the look-up (" + e.what() + ")";
        return false;
    }
    std::unique_lock<std::mutex> l(r->m);
    while (!r->done) {
        if (m_stop.load()) {
            why = "stopped";
            return false;
        }
        // Setting the stop flag notifies nobody, so the wait is cut into slices and the flag is
        // read between them.
        r->cv.wait_for(l, std::chrono::milliseconds(slice_ms));
    }
    if (r->error != 0) {
        why = "cannot resolve " + host + ": " + ::gai_strerror(r->error);
        return false;
    }
    addr = r->addr;
    return true;
}

// Polls in steps of up to 100 ms: a limit of 250 takes steps of 100, 100 and 50. A step cut short
// by a signal is counted in full.
bool update_socket::wait(short events, int ms, std::string& why) {
    for (int waited = 0;;) {
        if (m_stop.load()) {
            why = "stopped";
            return false;
        }
        pollfd p{m_fd.get(), events, 0};
        const int step = std::min(slice_ms, ms - waited);
        const int r = ::poll(&p, 1, step);
        // An error or hang-up on the socket also ends the poll with r above 0; the caller's next
        // socket call then reports it.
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

// The look-up comes first and is not counted in connect_ms, which limits just the TCP connect.
bool update_socket::connect(const std::string& host, uint16_t port, int connect_ms,
                            std::string& why) {
    uint32_t addr = 0;
    if (!resolve(host, addr, why))
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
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
        // Becoming writable means that the attempt has ended, not that it succeeded; SO_ERROR
        // holds the outcome, such as ECONNREFUSED.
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
        // Without MSG_NOSIGNAL, a connection closed by the server would raise SIGPIPE, which ends
        // the process by default.
        const ssize_t n = ::send(m_fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(size_t(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            why = std::string("send: ") + std::strerror(errno);
            return false;
        }
        // The idle time starts anew at each wait, so a slow transfer may take longer in total as
        // long as it keeps moving.
        if (!wait(POLLOUT, m_idle_ms, why))
            return false;
    }
    return true;
}

// Tries recv before waiting, so bytes that are already there come back without a poll. max must be
// above 0, as a result of 0 reads as a closed connection.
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
