// DHCP emulation: hands the system's DHCP client the virtual address the engine was assigned.
#include "engine/dhcp.h"

#include <cstring>

#include "foundation/log_throttle.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"

namespace tv {

// Answers DHCP requests locally from the addresses in a dhcp_state, in three steps. dhcp_parse
// checks a frame and records where its options lie, dhcp_decide picks the message type and updates
// the held address, and dhcp_build_reply writes the whole Ethernet, IPv4, UDP and BOOTP frame. The
// parsed request keeps pointers into the request frame, and the builder reads the ports, source
// MAC and BOOTP header through them, so that frame must stay intact until the reply is built.
const uint8_t dhcp_server_mac[6] = {0x00, 0xd0, 0x59, 0x15, 0x7f, 0x6b};
dhcp_counters dhcp_process_counters;

namespace {
constexpr uint8_t magic_cookie[4] = {0x63, 0x82, 0x53, 0x63};
constexpr size_t reply_fixed_bytes = 14 + 20 + 8 + bootp_fixed_bytes; // 282

// The system's DHCP client sends a few requests when the adapter comes up, but any program may
// send them as fast as it likes: each kind of line is limited for the process (one adapter), with
// room for a whole exchange.
constexpr uint32_t dhcp_lines_per_s = 4;
log_throttle g_log_release{dhcp_lines_per_s}, g_log_reset{dhcp_lines_per_s},
    g_log_ready{dhcp_lines_per_s}, g_log_answer{dhcp_lines_per_s};

struct option {
    uint8_t code, len;
    uint8_t value[4];
};
} // namespace

bool dhcp_parse(const frame_class& c, dhcp_request& rq) {
    // Drops the offsets of an earlier parse. A false return further down can leave some offsets
    // set, so rq may be used only after true.
    rq = dhcp_request{};
    if (c.tp_kind() != fc_udp || c.link() != link_eth2)
        return false;
    const uint8_t* udp = c.tp;
    if (load_be16(udp) != 68 || load_be16(udp + 2) != 67)
        return false;
    const uint8_t* p = c.tp_payload;
    size_t n = size_t(c.end - p);
    if (n < bootp_fixed_bytes || std::memcmp(p + 236, magic_cookie, 4) != 0)
        return false;
    bool ended = false;
    size_t i = bootp_fixed_bytes;
    // Options start at offset 240, so a stored offset is never 0 and 0 can mean absent. When a
    // code repeats, the last one wins. Codes 0 and 255 are single bytes without a length.
    while (i < n) {
        uint8_t code = p[i];
        if (code == 0 || code == 255) {
            rq.opt[code] = uint16_t(i);
            ++i;
            if (code == 255) {
                ended = true;
                break;
            }
            continue;
        }
        // The first test keeps the read of the length byte inside the payload. With n = 244 and i
        // = 240, a length of 3 needs 245 bytes and is refused.
        if (i + 1 >= n || i + 2 + p[i + 1] > n)
            return false;
        rq.opt[code] = uint16_t(i);
        i += 2 + p[i + 1];
    }
    // Running out of bytes without the end option refuses the request, as does a message type
    // whose length is not 1.
    if (!ended || !rq.opt[53] || p[rq.opt[53] + 1] != 1)
        return false;
    rq.eth = c.eth;
    rq.ip = c.net;
    rq.udp = udp;
    rq.payload = p;
    rq.len = n;
    rq.type = p[rq.opt[53] + 2];
    rq.ciaddr = load_be32(p + 12);
    if (rq.opt[50] && p[rq.opt[50] + 1] == 4) {
        rq.has_requested = true;
        rq.requested = load_be32(p + rq.opt[50] + 2);
    }
    uint32_t ip_dst = load_be32(c.net + 16);
    rq.broadcast = ip_dst == 0xffffffff || (!rq.has_requested && ip_dst == 0) || (p[10] & 0x80);
    return true;
}

dhcp_outcome dhcp_decide(const dhcp_request& rq, dhcp_state& st) {
    ++st.requests;
    dhcp_outcome out;
    switch (rq.type) {
    case dhcp_release:
        if (auto v = g_log_release.allow(clock_ms())) {
            log_printf("dhcp: release for %08x\n", rq.ciaddr);
            log_held("dhcp: ", v.held);
        }
        if (rq.ciaddr == st.own) {
            st.held = 0;
            if (auto v = g_log_reset.allow(clock_ms())) {
                log_printf("dhcp: adapter address is reset\n");
                log_held("dhcp: ", v.held);
            }
        }
        return out;
    case dhcp_discover:
    case dhcp_request_msg:
        break;
    default:
        return out;
    }
    if (st.own == 0)
        out.reply = dhcp_nak;
    else if (rq.type == dhcp_discover)
        out.reply = dhcp_offer;
    else if ((rq.ciaddr == 0 || rq.ciaddr == st.own) &&
             (!rq.has_requested || rq.requested == st.own))
        out.reply = dhcp_ack;
    else
        out.reply = dhcp_nak;
    // Only an ACK changes held here; an offer or a NAK leaves it as it was.
    if (out.reply == dhcp_ack) {
        st.held = st.own;
        out.ready = true;
        if (auto v = g_log_ready.allow(clock_ms())) {
            log_printf("dhcp: adapter address is ready\n");
            log_held("dhcp: ", v.held);
        }
    }
    const char* word = out.reply == dhcp_offer ? "offer" : out.reply == dhcp_ack ? "ack" : "nack";
    if (auto v = g_log_answer.allow(clock_ms())) {
        log_printf("dhcp: local:%08x msg:%u opt_ip:%08x:%08x ciaddr:%08x - %s\n", st.own, rq.type,
                   rq.has_requested ? 1u : 0u, rq.has_requested ? rq.requested : 0u, rq.ciaddr,
                   word);
        log_held("dhcp: ", v.held);
    }
    return out;
}

int dhcp_build_reply(uint8_t* out, const dhcp_request& rq, uint8_t type, const dhcp_state& st,
                     dhcp_counters& k) {
    // Room for the largest set: type, server, lease, mask and end. That makes 282 + 3 + 6 + 6 + 6
    // + 1 = 304 bytes; a NAK, without lease and mask, takes 292.
    option opts[5];
    int n = 0;
    opts[n++] = {53, 1, {type}};
    opts[n] = {54, 4, {}};
    store_be32(opts[n++].value, st.server);
    if (type != dhcp_nak) {
        opts[n] = {51, 4, {}};
        store_be32(opts[n++].value, dhcp_lease_s);
        opts[n] = {1, 4, {}};
        store_be32(opts[n++].value, st.mask);
    }
    opts[n++] = {255, 0, {}};
    size_t size = reply_fixed_bytes;
    for (int i = 0; i < n; ++i)
        size += (opts[i].code == 0 || opts[i].code == 255) ? 1 : 2 + opts[i].len;
    if (size > max_frame_bytes)
        return -1;
    if (!out)
        return int(size);

    // The fields not written below rely on this zeroing, among them the UDP checksum, which must
    // be 0 while the sum is taken and stays 0 in replies sent without one.
    std::memset(out, 0, size);
    uint8_t* eth = out;
    if (rq.broadcast)
        std::memset(eth, 0xff, 6);
    else
        std::memcpy(eth, rq.eth + 6, 6);
    std::memcpy(eth + 6, dhcp_server_mac, 6);
    store_be16(eth + 12, ethertype_ip4);

    uint32_t dst = rq.broadcast ? 0xffffffff : st.own;
    uint8_t* ip = out + 14;
    ip[0] = 0x45;
    store_be16(ip + 2, uint16_t(size - 14));
    store_be16(ip + 4, k.ip_id++);
    ip[8] = 128;
    ip[9] = 17;
    store_be32(ip + 12, st.server);
    store_be32(ip + 16, dst);
    ip4_set_checksum(ip);

    uint8_t* udp = ip + 20;
    // The request's ports are swapped, so the reply goes from 67 to 68.
    store_be16(udp, load_be16(rq.udp + 2));
    store_be16(udp + 2, load_be16(rq.udp));
    uint16_t udp_len = uint16_t(size - 34);
    store_be16(udp + 4, udp_len);

    uint8_t* b = udp + 8;
    // Copying the request's header carries over its transaction id, client hardware address and
    // magic cookie; the lines below overwrite what differs in a reply.
    std::memcpy(b, rq.payload, bootp_fixed_bytes);
    b[0] = 2;
    store_be32(b + 12, 0);
    store_be32(b + 16, type == dhcp_nak ? 0 : st.own);
    store_be32(b + 20, type == dhcp_ack ? st.server : 0);
    store_be32(b + 24, 0);
    uint8_t* o = b + bootp_fixed_bytes;
    for (int i = 0; i < n; ++i) {
        *o++ = opts[i].code;
        if (opts[i].code == 0 || opts[i].code == 255)
            continue;
        *o++ = opts[i].len;
        std::memcpy(o, opts[i].value, opts[i].len);
        o += opts[i].len;
    }

    // The count is tested before it is raised, so the first reply gets a checksum and the second
    // does not. The pseudo header takes both IP addresses, which must already be in place.
    if (k.replies++ % 2 == 0) {
        uint8_t pseudo[12];
        std::memcpy(pseudo, ip + 12, 8);
        pseudo[8] = 0;
        pseudo[9] = 17;
        store_be16(pseudo + 10, udp_len);
        uint16_t sum = checksum_fold(checksum_add(checksum_add(0, pseudo, 12), udp, udp_len));
        // A computed 0 is sent as all ones: 0 means "no checksum".
        store_be16(udp + 6, sum ? sum : 0xffff);
    }
    return int(size);
}

} // namespace tv
