// An in-memory bottom io for unit tests of the stream layers, driven by the test through a handle.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "transport/io.h"

namespace tv::test {

class mem_io;

// What the test sees of a mem_io, valid after the io itself is deleted.
struct mem_io_state {
    mem_io* io = nullptr; // null once deleted
    io_sink* sink = nullptr;
    bytes written;            // everything the io took from writes
    size_t budget = SIZE_MAX; // bytes the io will still take before it "would block"
    bool want_ready = false;  // a write was short, so the io owes an on_ready
    // Non-zero: the next write fails with this error, reported to the sink from inside the write
    // as a socket's failed send is; later writes take nothing.
    int32_t write_error = 0;
    bool write_failed = false;
    int opens = 0;
    bool closed = false;
    bool deleted = false;
};

// The test's handle: feeds input, readiness, closure and errors into the io as a socket would,
// each through the io so that the deferred-delete rule holds.
class mem_io_ctl {
public:
    mem_io_ctl();
    ~mem_io_ctl();
    mem_io_ctl(const mem_io_ctl&) = delete;
    mem_io_ctl& operator=(const mem_io_ctl&) = delete;
    // The io to put at the bottom of a stack (owned by that stack).
    io* take();
    mem_io_state& st() { return *m_st; }
    bool alive() const { return m_st->io != nullptr; }

    void feed(std::string_view data);
    // Feeds data in pieces of at most chunk bytes.
    void feed_chunked(std::string_view data, size_t chunk);
    void ready();
    void peer_close();
    void error(const char* tag, int32_t code);
    // Lets the io take n more bytes; an owed on_ready is then delivered.
    void unblock(size_t n = SIZE_MAX);
    // Returns and clears what was written.
    bytes drain();

private:
    std::shared_ptr<mem_io_state> m_st;
    std::unique_ptr<mem_io> m_unowned;
};

// Moves whatever a has written into b's input, in pieces of at most chunk bytes; returns bytes
// moved.
size_t pump(mem_io_ctl& from, mem_io_ctl& to, size_t chunk = SIZE_MAX);

// A sink that records everything; the test may set actions to run inside the callbacks.
struct recording_sink : io_sink {
    int ready = 0;
    std::vector<bytes> reads;
    int closes = 0;
    std::vector<std::pair<std::string, int32_t>> errors;
    std::function<void()> on_ready_do, on_close_do, on_error_do;
    std::function<void(bytes&)> on_read_do;

    void on_ready() override;
    void on_read(bytes& data) override;
    void on_close() override;
    void on_error(const char* tag, int32_t code) override;
    bytes joined() const;
};

} // namespace tv::test
