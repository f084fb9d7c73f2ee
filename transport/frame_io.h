// Length framing: splits a stream into frames, each a 4-byte big-endian length and that many bytes.
#pragma once

#include "transport/io.h"

namespace tv {

// A layer that delivers one on_read per complete frame (length field included) and passes writes
// through (the writer puts the length in, and each write begins with a frame); a write with a
// frame over the limit is refused whole (0, with a log line), as the reading end would fail on it. In datagram mode a write is one whole message: a short
// write keeps the unsent rest, and messages written meanwhile are dropped. Owned like any io; runs
// on the loop of the stack's bottom.
class frame_io final : public io_layer {
public:
    frame_io(io* lower, uint32_t max_frame, bool datagram)
        : io_layer(lower), m_max(max_frame), m_datagram(datagram) {}

    size_t write(std::string_view data) override;
    void on_ready() override;
    void on_read(bytes& data) override;

private:
    uint32_t m_max;
    bool m_datagram;
    bytes m_in;       // input not yet delivered, from m_pos on
    size_t m_pos = 0; // bytes at the front of m_in already delivered
    bytes m_rest; // datagram mode: unsent tail of one message
};

frame_io* frame_io_new(io* lower, uint32_t max_frame, bool datagram);

} // namespace tv
