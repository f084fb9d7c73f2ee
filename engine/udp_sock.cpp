// The shared UDP socket and its registry.
#include "engine/udp_sock.h"

#include "engine/os/datagram_os.h"
#include "engine/os/udp_os.h"
#include "engine/protocol.h"
#include "engine/tap_lock.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace tv {
namespace {
std::mutex g_registry_lock;
std::vector<udp_sock*>& registry() {
    static std::vector<udp_sock*> r;
    return r;
}
} // namespace

udp_sock::udp_sock(int fd, uint32_t local_addr, uint16_t port, fdl_handler* handler)
    : m_addr(local_addr), m_port(port) {
    log_printf("$ udp_sock() %08x\n", unsigned(reinterpret_cast<uintptr_t>(this)));
    m_entry.handler = handler;
    m_entry.loop = 1;
    m_entry.socket = fd;
    m_entry.interest = fdl_readable;
    m_entry.trust_wait = true; // the reader reads until nothing is waiting
    if (fdl_add(m_entry) != 0)
        log_printf("udp: socket %d not watched\n", fd);
    std::lock_guard<std::mutex> g(g_registry_lock);
    registry().push_back(this);
}

udp_sock::~udp_sock() {
    log_printf("$ ~udp_sock() %08x\n", unsigned(reinterpret_cast<uintptr_t>(this)));
    // Loop 1 takes the tap lock inside its pass: waiting for loop 1 (fdl_remove, its lock) under
    // the tap lock would never end.
    tap_lock::assert_none_held("udp_sock close");
    fdl_remove(m_entry);
    if (m_entry.socket >= 0) {
        // Loop 1 holds the datagrams of a round for this socket until the round ends, inside its
        // pass; the descriptor is closed (and its number free for reuse) only outside a pass.
        fdl_guard loop1(1);
        udp_os_close(m_entry.socket);
    }
    std::lock_guard<std::mutex> g(g_registry_lock);
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
}

void udp_sock::release() {
    if (m_refs > 1) {
        --m_refs;
        return;
    }
    delete this;
}

udp_ref udp_sock::new_ref() {
    ++m_refs;
    return udp_ref(this);
}

udp_ref& udp_ref::operator=(udp_ref&& o) noexcept {
    if (this != &o) {
        reset();
        m_s = o.m_s;
        o.m_s = nullptr;
    }
    return *this;
}

udp_ref udp_ref::share() const { return m_s ? m_s->new_ref() : udp_ref(); }

void udp_ref::reset() {
    if (!m_s)
        return;
    // Checked for every reference, not only the last: which one is last depends on timing.
    tap_lock::assert_none_held("dropping a udp_sock reference");
    std::exchange(m_s, nullptr)->release();
}

int udp_sock::send_to(uint32_t addr, uint16_t port, std::string_view data, uint8_t ttl, int& err) {
    return udp_os_send(m_entry.socket, addr, port, data, ttl, err);
}

udp_sock* udp_sock::find_port(uint16_t port) {
    std::lock_guard<std::mutex> g(g_registry_lock);
    for (udp_sock* s : registry())
        if (s->m_port == port)
            return s;
    return nullptr;
}

size_t udp_sock::live_count() {
    std::lock_guard<std::mutex> g(g_registry_lock);
    return registry().size();
}

udp_ref udp_sock_bind(uint32_t local_addr, uint16_t port, bool fixed_port, fdl_handler* handler) {
    if (fixed_port && port != 0) {
        if (udp_sock* s = udp_sock::find_port(port)) {
            log_printf("found suitable existing socket %d\n", s->fd());
            return s->new_ref();
        }
    }
    udp_os_bound b;
    if (!udp_os_open(local_addr, fixed_port ? port : 0, b))
        return {};
    // The socket reader (udp_recv_batch) cuts joined reads: a run a peer sent as one segmented
    // message stays one entry in the socket's buffer and one slot of a read.
    if (!datagram_os_join_reads(b.fd))
        log_printf("udp: joined reads not available, one datagram per read\n");
    auto* s = new udp_sock(b.fd, b.addr, b.port, handler);
    log_printf("bound udp sock %d to %s\n", b.fd, ip_to_str(b.addr).c_str());
    return s->new_ref();
}

} // namespace tv
