// The bottom io over a non-blocking TCP socket, driven by an event loop.
#pragma once

#include "foundation/fd.h"
#include "foundation/fdl.h"
#include "transport/io.h"

namespace tv {

// Owns one connected (or connecting) TCP socket and its loop entry (loop 0 unless the owner moves
// it before open). Reads are drained in 1500-byte receives; a short send asks for a writable event
// so that on_ready follows. Failures: "write"/"read" with errno, "hmm" with the error of a failed
// connect; an orderly close by the peer is on_close. Runs on the thread of its entry's loop.
class sock_io final : public self_deleting_io, public fdl_handler {
public:
    explicit sock_io(int fd);
    ~sock_io() override;

    void open(io_sink* sink) override;
    size_t write(std::string_view data) override;
    void close() override;
    void pause_read() override;
    void resume_read() override;
    void on_event(fdl_entry& entry, uint32_t bits) override;

    fdl_entry& entry() { return m_entry; }

private:
    void fail_read(bool closed, int err);

    unique_fd m_fd;
    fdl_entry m_entry;
    io_sink* m_upper = nullptr;
    bool m_opened = false;
    bool m_failed = false;
};

// Takes ownership of fd. When entry_out is given it receives the new object's entry, so that the
// owner can read the socket or move the entry to loop 1 before open.
sock_io* sock_io_new(int fd, fdl_entry** entry_out = nullptr);

// Starts a non-blocking TCP connect to an IPv4 address and port (host order). Returns the socket
// (connecting or connected), or -1 when the socket cannot be made or the connect fails at once.
int tcp_connect_start(uint32_t ip, uint16_t port);
// The local IPv4 address and port (host order) of a socket; false when unreadable.
bool socket_local_address(int fd, uint32_t& ip, uint16_t& port);

} // namespace tv
