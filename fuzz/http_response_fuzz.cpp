// Feeds arbitrary responses to an HTTP request in varied piece sizes, and the same text to the
// message, URL and address parsers: at most one failure and nothing after it, a complete body
// never longer than what arrived, views that stay inside the text.
#include "fuzz/stream_feed.h"
#include "transport/http_client.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
}

struct owner : tv::http_cb {
    tv::http_request* req = nullptr;
    size_t received = 0;
    bool failed = false, completed = false;
    void on_response(const tv::http_msg& m, bool complete) override {
        if (failed || !inside(m.body, m.text) || !inside(m.status, m.text) ||
            m.text.size() > tv::http_max_response + 65536)
            __builtin_trap();
        if (complete) {
            completed = true;
            tv::http_release(req);
            req = nullptr;
        }
    }
    void on_failure() override {
        if (failed)
            __builtin_trap(); // reported twice
        failed = true;
        tv::http_release(req);
        req = nullptr;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view sizes, stream;
    tv::fuzz::split_input(data, size, sizes, stream);

    tv::http_msg m;
    if (tv::parse_http_msg(stream, m)) {
        if (!inside(m.status, stream) || !inside(m.body, stream))
            __builtin_trap();
        for (const auto& [n, v] : m.headers)
            if (!inside(n, stream) || !inside(v, stream))
                __builtin_trap();
        (void)m.status_code();
    }
    tv::http_url u;
    if (tv::parse_http_url(stream, u)) {
        uint32_t ip = 0;
        uint16_t port = 0;
        if (tv::parse_http_addr(u, ip, port) && port == 0)
            __builtin_trap();
    }

    for (bool close : {false, true}) {
        auto* bottom = new tv::fuzz::feed_io;
        owner o;
        o.req = tv::http_start_over(bottom, "GET / HTTP/1.1\r\n\r\n", &o);
        o.req->on_ready();
        bottom->feed(stream, sizes);
        if (close && o.req)
            o.req->on_close();
        if (o.req)
            tv::http_release(o.req);
    }
    return 0;
}
