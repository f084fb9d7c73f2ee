// A bottom io for the stream-layer fuzz targets: feeds input upward in pieces whose sizes are
// taken from the input itself, so one run covers many chunkings.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/io.h"

namespace tv::fuzz {

class feed_io final : public self_deleting_io {
public:
    void open(io_sink* sink) override { m_sink = sink; }
    size_t write(std::string_view data) override {
        if (written)
            written->append(data);
        return data.size();
    }
    void close() override {
        m_sink = nullptr;
        close_self();
    }
    void pause_read() override {}
    void resume_read() override {}

    // Feeds data in pieces of 1 + (piece size byte) bytes, cycling over the size bytes.
    void feed(std::string_view data, std::string_view sizes) {
        busy_scope busy(*this);
        size_t i = 0, k = 0;
        while (i < data.size() && m_sink) {
            size_t n = 1 + (sizes.empty() ? data.size() : uint8_t(sizes[k++ % sizes.size()]));
            bytes piece(data.substr(i, n));
            i += piece.size();
            m_sink->on_read(piece);
        }
    }

    // Where the layers' writes are kept, when set; outlives the io (a layer may close it early).
    bytes* written = nullptr;

private:
    io_sink* m_sink = nullptr;
};

// Splits a fuzz input into piece sizes (the first byte says how many) and the stream.
inline void split_input(const uint8_t* data, size_t size, std::string_view& sizes,
                        std::string_view& stream) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const size_t n = in.empty() ? 0 : std::min<size_t>(uint8_t(in[0]) % 16, in.size() - 1);
    sizes = in.substr(in.empty() ? 0 : 1, n);
    stream = in.substr(in.empty() ? 0 : 1 + n);
}

} // namespace tv::fuzz
