// Feeds arbitrary proxy answers to the CONNECT of the login path, in varied piece sizes, with each
// kind of authentication. The pipe must send one well-formed request, report at most one failure,
// open the tunnel only after a whole answer, and pass every byte after it through, once and in
// order.
#include "fuzz/stream_feed.h"
#include "transport/proxy_pipe.h"

#include <algorithm>

namespace {

struct owner : tv::proxy_cb {
    uint8_t first_scheme = 1, retry_scheme = 0;
    bool unsafe_host = false;
    // A limited broadcast address: the retry's connect fails at once, and nothing leaves the
    // machine whatever the answer asks for.
    void proxy_address(uint32_t& ip, uint16_t& port) override {
        ip = 0xFFFFFFFF;
        port = 8080;
    }
    void proxy_dest(std::string& host, uint16_t& port) override {
        host = unsafe_host ? "srv.example\r\nX-Evil: 1" : "srv.example";
        port = 443;
    }
    uint8_t proxy_auth(uint8_t, uint8_t tried) override {
        return tried == 0 ? first_scheme : retry_scheme;
    }
    void proxy_basic(std::string& text) override { text = "dXNlcjpwdw=="; }
    void proxy_ntlm(std::string& text) override { text = "TlRMTVNTUAABAAAA"; }
    void proxy_local(uint32_t, uint16_t) override { __builtin_trap(); } // the pipe's socket only
};

struct checker : tv::io_sink {
    tv::proxy_pipe* pipe = nullptr;
    int ready = 0, errors = 0;
    tv::bytes delivered;
    void on_ready() override {
        if (ready++ || errors || pipe->state() != tv::proxy_tunnel_up)
            __builtin_trap();
    }
    void on_read(tv::bytes& d) override {
        if (!ready || errors)
            __builtin_trap();
        delivered += d;
    }
    void on_close() override {}
    void on_error(const char*, int32_t) override {
        if (errors++)
            __builtin_trap(); // reported twice
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    std::string_view sizes, stream;
    tv::fuzz::split_input(data + 1, size - 1, sizes, stream);
    owner own;
    const uint8_t schemes[] = {1, 2, 4, 1};
    own.first_scheme = schemes[flags & 3];
    own.retry_scheme = (flags & 4) ? 2 : 0;
    own.unsafe_host = (flags & 0x18) == 0x18;
    tv::bytes written;
    auto* bottom = new tv::fuzz::feed_io;
    bottom->written = &written;
    tv::proxy_pipe* pipe = tv::proxy_pipe_new(&own, bottom);
    checker sink;
    sink.pipe = pipe;
    pipe->open(&sink);
    if (pipe->write("early") != 0)
        __builtin_trap(); // nothing passes before the tunnel is up
    pipe->on_ready(); // the connection to the proxy is up: CONNECT goes out
    const tv::bytes req = written;
    // One request at most, every line ended by CR LF, no blank line but the last.
    if (own.unsafe_host != req.empty())
        __builtin_trap();
    if (!req.empty()) {
        const size_t crlf = [&] {
            size_t n = 0;
            for (size_t at = req.find("\r\n"); at != std::string_view::npos;
                 at = req.find("\r\n", at + 2))
                ++n;
            return n;
        }();
        if (req.substr(0, 8) != "CONNECT " || req.find("\r\n\r\n") != req.size() - 4 ||
            size_t(std::count(req.begin(), req.end(), '\n')) != crlf ||
            size_t(std::count(req.begin(), req.end(), '\r')) != crlf)
            __builtin_trap();
    }
    bottom->feed(stream, sizes); // a 407 may close the bottom: it is not touched after this
    if (sink.ready) {
        // The tunnel's bytes are the stream's end, right after the answer's blank line.
        const size_t start = stream.size() - sink.delivered.size();
        if (sink.delivered.size() > stream.size() || stream.substr(start) != sink.delivered ||
            start < 4 || stream.substr(start - 4, 4) != "\r\n\r\n")
            __builtin_trap();
        if (!sink.errors && pipe->write("x") != 1)
            __builtin_trap();
    } else if (!sink.delivered.empty() || pipe->write("x") != 0) {
        __builtin_trap();
    }
    if (written.size() != req.size() && !sink.ready)
        __builtin_trap(); // no second request over the same connection
    pipe->close();
    return 0;
}
