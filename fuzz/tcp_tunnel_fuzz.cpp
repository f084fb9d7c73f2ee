// Feeds streams to a TCP tunnel bound to a peer, in varied piece sizes: the framing splits them,
// and each frame goes through the receive path with the peer's association (length word in place
// of the SPI). The first stream byte chooses raw bytes, or payloads the peer's other end protects:
// then every chat payload that fits a frame must arrive once, whatever the chunking.
#include "engine/tunnels.h"
#include "foundation/fdl.h"
#include "fuzz/stream_feed.h"
#include "tests/support/tunnel_fakes.h"
#include "transport/frame_io.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr uint32_t peer_addr = 0x05010002;
constexpr uint32_t spi_in = 7, spi_out = 9;
constexpr size_t max_payloads = 512; // well within the receive queue's bound

const tv::dh_group& group() {
    static const tv::dh_group g;
    return g;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::fdl_init();
    std::string_view sizes, in;
    tv::fuzz::split_input(data, size, sizes, in);
    const bool sealed = !in.empty() && (uint8_t(in[0]) & 1);
    if (!in.empty())
        in.remove_prefix(1);

    tv::test::socket_tunnels_host host;
    tv::tunnels t(host, group());
    tv::peer* p = tv::test::add_udp_peer(host, t, peer_addr, 0x7f000001, 1, spi_in, spi_out);

    // The stream: as given, or payloads (u16 length, then the bytes) protected by the other end.
    tv::bytes stream;
    size_t chats = 0;
    if (sealed) {
        tv::sa other(group(), false);
        other.set_keys(tv::bytes(60, '\x42'));
        other.set_local_spi(spi_out);
        other.set_remote_spi(spi_in);
        other.set_spi_word(false);
        for (size_t k = 0; in.size() >= 2 && k < max_payloads; ++k) {
            size_t n = std::min<size_t>(tv::load_be16(in.data()), in.size() - 2);
            std::string_view payload = in.substr(2, n);
            in.remove_prefix(2 + n);
            if (payload.empty())
                continue;
            tv::bytes d(tv::sa::header_bytes, '\0');
            d += payload;
            other.protect(d);
            if (d.size() - 4 > tv::tcp_max_frame)
                break; // the framing fails the stream there: nothing after it counts
            if (uint8_t(payload[0]) == tv::dg_chat)
                ++chats;
            stream += d;
        }
    } else {
        stream.assign(in);
    }

    tv::tcp_link link(t.tcp(), 1, 1);
    auto* bottom = new tv::fuzz::feed_io;
    link.top = tv::frame_io_new(bottom, tv::tcp_max_frame, true);
    link.framed = true;
    link.state = tv::tcp_link_ready;
    link.peer_id = peer_addr;
    {
        tv::tap_lock::guard g(host.lock);
        p->primary_sa->set_spi_word(false);
        p->tcp = &link;
    }
    {
        tv::fdl_guard loop1(1); // the link's io runs on loop 1
        link.top->open(&link);
        bottom->feed(stream, sizes);
    }

    size_t got = 0;
    for (const tv::dg_event& ev : t.path().take_events())
        if (ev.kind == tv::dg_event::message && ev.peer_id == peer_addr && !ev.data.empty() &&
            uint8_t(ev.data[0]) == tv::dg_chat)
            ++got;
    if (sealed && got != chats)
        __builtin_trap();
    {
        tv::tap_lock::guard g(host.lock);
        t.unbind(*p);
    }
    return 0;
}
