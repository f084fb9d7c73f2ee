// Feeds arbitrary streams to the length-framing layer in varied piece sizes: every frame it
// delivers must carry its own length, stay within the limit, and the frames must be the stream's
// prefix.
#include <algorithm>

#include "fuzz/stream_feed.h"
#include "transport/frame_io.h"

namespace {

constexpr uint32_t max_frame = 4096;

struct checker : tv::io_sink {
    tv::bytes delivered;
    bool failed = false;
    void on_ready() override {}
    void on_read(tv::bytes& f) override {
        if (failed || f.size() < 4 || tv::load_be32(f.data()) != f.size() - 4 ||
            f.size() - 4 > max_frame)
            __builtin_trap();
        delivered += f;
    }
    void on_close() override {}
    void on_error(const char*, int32_t) override {
        if (failed)
            __builtin_trap(); // reported twice
        failed = true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view sizes, stream;
    tv::fuzz::split_input(data, size, sizes, stream);
    for (bool datagram : {false, true}) {
        auto* bottom = new tv::fuzz::feed_io;
        tv::io* top = tv::frame_io_new(bottom, max_frame, datagram);
        checker sink;
        top->open(&sink);
        bottom->feed(stream, sizes);
        if (stream.substr(0, sink.delivered.size()) != sink.delivered)
            __builtin_trap();
        // Whatever is left undelivered is less than one whole frame, unless the stream failed.
        if (!sink.failed && stream.size() - sink.delivered.size() >= 4) {
            uint32_t next = tv::load_be32(stream.data() + sink.delivered.size());
            if (stream.size() - sink.delivered.size() - 4 >= next)
                __builtin_trap();
        }
        top->close();
    }
    return 0;
}
