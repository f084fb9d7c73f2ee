// Feeds arbitrary streams to the obfuscating layer's reader in varied piece sizes: the bytes it
// delivers must not depend on how the stream was cut.
#include "fuzz/stream_feed.h"
#include "transport/obf_io.h"

namespace {

struct collector : tv::io_sink {
    tv::bytes got;
    void on_ready() override {}
    void on_read(tv::bytes& d) override { got += d; }
    void on_close() override {}
    void on_error(const char*, int32_t) override { __builtin_trap(); }
};

bool no_random(void*, size_t) { return false; }

tv::bytes read_through(std::string_view stream, std::string_view sizes) {
    auto* bottom = new tv::fuzz::feed_io;
    tv::io* top = tv::obf_io_new(bottom, no_random);
    collector sink;
    top->open(&sink);
    bottom->feed(stream, sizes);
    top->close();
    return sink.got;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view sizes, stream;
    tv::fuzz::split_input(data, size, sizes, stream);
    const tv::bytes whole = read_through(stream, {});
    const tv::bytes pieces = read_through(stream, sizes);
    if (whole != pieces)
        __builtin_trap();
    // A stream is either plain (delivered unchanged) or loses exactly its 4-byte header.
    const size_t expect = stream.size() < 4                        ? 0
                          : tv::load_be32(stream.data()) < 0x10000 ? stream.size()
                                                                   : stream.size() - 4;
    if (whole.size() != expect)
        __builtin_trap();
    return 0;
}
