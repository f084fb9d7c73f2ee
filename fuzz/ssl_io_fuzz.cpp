// Feeds arbitrary server streams to the secure channel's client in varied piece sizes, from its
// ClientHello on: the handshake messages and records are parsed from whatever arrives. It must
// report at most one failure, hand over data only once established, and tell its owner at most
// once, before it is ready. The client's random and its key pair are fixed, so that a stream made
// by a server against an earlier run (the seeds) completes the handshake and its records open.
#include "fuzz/fixed_random.h"
#include "fuzz/stream_feed.h"
#include "transport/ssl_io.h"

namespace {

struct owner : tv::ssl_cb {
    int reports = 0;
    // The same private value for every group; its public value is kept for the last group seen,
    // which is the seeds' group nearly always.
    bool offer_dh_key(const tv::dh_params& group, tv::bignum& x, tv::bignum& y) override {
        static tv::dh_params last;
        static tv::bignum last_y;
        x.from_bytes(tv::bytes(32, '\x5A'));
        if (!(group.p == last.p) || !(group.g == last.g)) {
            if (!tv::dh_public(group, x, last_y))
                return false;
            last = group;
        }
        y = last_y;
        return true;
    }
    void on_traffic_hash(const tv::bytes& digest, const tv::bytes& keys) override {
        if (digest.size() != 20 || keys.size() != tv::ssl_extra_key_bytes)
            __builtin_trap();
        ++reports;
    }
};

struct checker : tv::io_sink {
    owner* own = nullptr;
    int ready = 0, errors = 0;
    tv::bytes delivered;
    void on_ready() override {
        if (ready++ || own->reports != 1 || errors)
            __builtin_trap();
    }
    void on_read(tv::bytes& d) override {
        if (!ready || errors || d.empty())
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
    tv::fuzz::use_fixed_random(); // restarts the sequence: every input sees the same ClientHello
    std::string_view sizes, stream;
    tv::fuzz::split_input(data, size, sizes, stream);
    auto* bottom = new tv::fuzz::feed_io;
    owner own;
    checker sink;
    sink.own = &own;
    tv::ssl_io* ch = tv::ssl_io_new(bottom, &own);
    ch->open(&sink);
    ch->on_ready(); // the lower io is connected: the ClientHello goes out
    bottom->feed(stream, sizes);
    const bool established = ch->state() == tv::ssl_st_established;
    if ((established && !sink.ready) || (!established && ch->write("x") != 0) ||
        (!sink.ready && !sink.delivered.empty()))
        __builtin_trap();
    ch->close();
    return 0;
}
