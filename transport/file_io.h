// The bottom io of the local RPC link: a connected Unix stream socket.
#pragma once

#include "foundation/fd.h"
#include "foundation/fdl.h"
#include "transport/io.h"

namespace tv {

// Owns a connected AF_UNIX stream descriptor and its loop-0 entry. One write is outstanding at a
// time: write takes everything (holding what the socket did not take) or returns 0 while a write is
// still pending, and on_ready follows when it has gone out. Reads come in blocks of 0x2000 bytes.
// A peer that went away (EOF, ECONNRESET, EPIPE on read) is on_close; other failures are reported
// as "ReadFile"/"WriteFile" with errno. Runs on loop 0's thread.
class file_io final : public self_deleting_io, public fdl_handler {
public:
    explicit file_io(int fd);
    ~file_io() override;

    void open(io_sink* sink) override;
    size_t write(std::string_view data) override;
    void close() override;
    // While paused nothing is read: what the peer sends waits in the socket.
    void pause_read() override;
    void resume_read() override;
    bool serve_now(int ms) override;
    void on_event(fdl_entry& entry, uint32_t bits) override;

private:
    void flush_pending();
    void fail(const char* tag, int err);

    unique_fd m_fd;
    fdl_entry m_entry;
    io_sink* m_upper = nullptr;
    bytes m_pending;           // the unsent rest of the outstanding write
    bool m_ready_owed = false; // on_ready is due once the socket is writable (after open)
    bool m_opened = false;
    bool m_failed = false;
    bool m_paused = false;
};

file_io* file_io_new(int fd);

} // namespace tv
