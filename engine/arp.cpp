// ARP emulation: requests of the adapter itself are answered with made-up MACs that encode the
// address.
#include "engine/arp.h"

#include <cstring>

#include "foundation/log_throttle.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"

namespace tv {

namespace {

// The system's ARP traffic on the adapter is a few requests when peers come and go, but any
// program may send ARP frames as fast as it likes: each kind of line is limited for the process
// (one adapter), with room for the requests of several peers at once.
constexpr uint32_t arp_lines_per_s = 4;
log_throttle g_log_kind{arp_lines_per_s}, g_log_reply{arp_lines_per_s},
    g_log_request{arp_lines_per_s}, g_log_gratuitous{arp_lines_per_s},
    g_log_sender{arp_lines_per_s}, g_log_unknown{arp_lines_per_s}, g_log_answer{arp_lines_per_s};

} // namespace

void made_up_mac(const uint8_t adapter_mac[6], const uint8_t addr[4], uint8_t out[6]) {
    out[0] = adapter_mac[0];
    out[1] = adapter_mac[1];
    std::memcpy(out + 2, addr, 4);
}

bool arp_answer(frame_class& c, const arp_context& ctx) {
    uint8_t* a = c.net;
    uint16_t htype = load_be16(a);
    uint16_t ptype = load_be16(a + 2);
    if (htype != 1 || ptype != ethertype_ip4 || a[4] != 6 || a[5] != 4) {
        if (auto v = g_log_kind.allow(clock_ms())) {
            log_printf("arp: %04x %d %d %d ?!\n", htype, ptype, a[4], a[5]);
            log_held("arp: ", v.held);
        }
        return false;
    }
    uint8_t* sha = a + 8;
    uint8_t* spa = a + 14;
    uint8_t* tha = a + 18;
    uint8_t* tpa = a + 24;
    uint32_t sender = load_be32(spa);
    uint32_t target = load_be32(tpa);
    if (load_be16(a + 6) != 1) {
        if (auto v = g_log_reply.allow(clock_ms())) {
            log_printf("arp: %s is at %s\n", ip4_text(sender).c_str(), mac_text(sha).c_str());
            log_held("arp: ", v.held);
        }
        return false;
    }
    if (auto v = g_log_request.allow(clock_ms())) {
        log_printf("arp: who-has %s tell %s at %s\n", ip4_text(target).c_str(),
                   ip4_text(sender).c_str(), mac_text(sha).c_str());
        log_held("arp: ", v.held);
    }
    if (sender == 0 && target == ctx.own) {
        if (auto v = g_log_gratuitous.allow(clock_ms())) {
            log_printf("gratitious arp for our ip\n");
            log_held("arp: ", v.held);
        }
        return false;
    }
    if (std::memcmp(sha, ctx.adapter_mac, 6) != 0 || sender != ctx.own) {
        const uint8_t* m = ctx.adapter_mac;
        if (auto v = g_log_sender.allow(clock_ms())) {
            log_printf(
                "hmm - %02x:%02x:%02x:%02x:%02x:%02x %s - %02x:%02x:%02x:%02x:%02x:%02x %s\n",
                sha[0], sha[1], sha[2], sha[3], sha[4], sha[5], ip4_text(sender).c_str(), m[0],
                m[1], m[2], m[3], m[4], m[5], ip4_text(ctx.own).c_str());
            log_held("arp: ", v.held);
        }
        return false;
    }
    if (target != ctx.server && !(ctx.known && ctx.known(target))) {
        if (auto v = g_log_unknown.allow(clock_ms())) {
            log_printf("arp: unknown ip\n");
            log_held("arp: ", v.held);
        }
        return false;
    }
    uint8_t mac[6];
    made_up_mac(ctx.adapter_mac, tpa, mac);
    store_be16(a + 6, 2);
    std::memcpy(tha, sha, 6);
    store_be32(tpa, sender);
    store_be32(spa, target);
    std::memcpy(sha, mac, 6);
    std::memcpy(c.eth, ctx.adapter_mac, 6);
    std::memcpy(c.eth + 6, mac, 6);
    if (auto v = g_log_answer.allow(clock_ms())) {
        log_printf("arp: here %s\n", mac_text(mac).c_str());
        log_held("arp: ", v.held);
    }
    return true;
}

} // namespace tv
