// Sockets, epoll and eventfd for the test mediation server: the only file of it that touches the
// OS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tv::med {

// Owns one descriptor; closes it on destruction.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : m_fd(fd) {}
    unique_fd(unique_fd&& o) noexcept : m_fd(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    int get() const { return m_fd; }
    int release() {
        int f = m_fd;
        m_fd = -1;
        return f;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// An IPv4 endpoint, address and port in host order.
struct endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const endpoint&) const = default;
};
std::string to_string(const endpoint& e);
std::string ip_to_string(uint32_t ip);

// Non-blocking, close-on-exec sockets. Failures return an empty unique_fd and log once.
unique_fd tcp_listen(endpoint at);
unique_fd udp_bind(endpoint at);
unique_fd tcp_accept(int listener, endpoint& from);
endpoint local_endpoint(int fd);

// Results of the non-blocking transfers: >0 bytes moved, 0 = the peer closed (reads only),
// io_again = nothing to do now, io_failed = the socket failed.
constexpr long io_again = -1;
constexpr long io_failed = -2;
long sock_read(int fd, char* buf, size_t n);
long sock_write(int fd, const char* buf, size_t n);
long sock_recvfrom(int fd, char* buf, size_t n, endpoint& from);
void sock_shutdown_write(int fd);
bool sock_sendto(int fd, std::string_view data, endpoint to);

// A blocking client connection for tests and tools; recv_timeout_ms bounds every read.
unique_fd tcp_connect_blocking(endpoint to, int recv_timeout_ms);
bool write_all(int fd, std::string_view data);
// A connected stream socket with nothing unread and every byte it sent acknowledged by the other
// end.
bool sock_drained(int fd);
bool read_exact(int fd, char* buf, size_t n); // false on close, error or time-out
unique_fd udp_socket_blocking(int recv_timeout_ms);

// Level-triggered epoll set plus one eventfd that wakes the wait from any thread.
class poller {
public:
    enum : uint32_t { in = 1, out = 2, err = 4 };
    poller();
    bool ok() const { return bool(m_ep) && bool(m_wake); }
    void add(int fd, uint32_t interest, uint64_t key);
    void modify(int fd, uint32_t interest, uint64_t key);
    void remove(int fd);
    void wake();
    struct ready {
        uint64_t key;
        uint32_t events;
    };
    // Waits at most timeout_ms (-1 = no limit); fills up to max entries; the wake-up is drained and
    // not reported. Returns the number of entries.
    int wait(ready* got, int max, int timeout_ms);

private:
    unique_fd m_ep;
    unique_fd m_wake;
};

// Monotonic milliseconds.
uint64_t now_ms();

} // namespace tv::med
