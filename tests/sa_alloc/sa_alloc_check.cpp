// Counts heap allocations, the library's and our own, while two keyed associations protect and
// check packets of every size up to 1400 bytes, and while two tunnels ends carry adapter packets to
// each other over real loopback sockets (rounds sent in batches, read in batches), once on loop 1
// alone and once with crypto workers sealing and opening every datagram, and fails when there is
// any. The library's allocator is replaced before it makes its first allocation.
#include "engine/tunnels.h"
#include "engine/udp_sock.h"
#include "foundation/fdl.h"
#include "tests/support/tunnel_fakes.h"
#include "transport/sa.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_allocs{0};

void* counting_malloc(size_t n, const char*, int) {
    ++g_allocs;
    return std::malloc(n);
}
void* counting_realloc(void* p, size_t n, const char*, int) {
    ++g_allocs;
    return std::realloc(p, n);
}
void plain_free(void* p, const char*, int) { std::free(p); }

} // namespace

void* operator new(size_t n) {
    ++g_allocs;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// These replace the global pair, so free() is the right partner of the malloc() in operator new;
// GCC cannot see that through the replacement when it inlines the sized form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Two tunnels ends carry 16000 adapter packets over loopback; allocs: what that allocated after
// a warm-up. False when packets went missing or the workers did not do the crypto.
bool tunnel_path(const tv::dh_group& group, unsigned workers, long& allocs) {
    using namespace tv;
    constexpr uint32_t loopback = 0x7f000001, id_a = 0x05010001, id_b = 0x05010002;
    test::socket_tunnels_host host_a, host_b;
    tunnels a(host_a, group, workers), b(host_b, group, workers);
    for (tunnels* t : {&a, &b})
        if (t->pool())
            t->pool()->set_caller_takes_items(false); // every datagram on a worker
    host_a.udp = udp_sock_bind(loopback, 0, false, &a);
    host_b.udp = udp_sock_bind(loopback, 0, false, &b);
    if (!host_a.udp || !host_b.udp) {
        std::fprintf(stderr, "sa_alloc: no loopback UDP socket\n");
        std::exit(2);
    }
    peer* to_b = test::add_udp_peer(host_a, a, id_b, loopback, host_b.udp->port(), 5, 3);
    peer* from_a = test::add_udp_peer(host_b, b, id_a, loopback, host_a.udp->port(), 3, 5);
    b.options().own_addr = id_b;
    fdl_entry reader;
    reader.socket = host_b.udp->fd();
    bytes ip(1400, '\0');
    auto tunnel_rounds = [&](size_t rounds) {
        fdl_guard loop1(1); // both ends' packet threads are this one
        for (size_t r = 0; r < rounds; ++r) {
            a.begin_round();
            for (size_t i = 0; i < 16; ++i) {
                // Every other round is a run of full-size packets (sent as one segmented message).
                size_t n = r % 2 ? 1400 : 20 + (r * 16 + i) * 37 % 1381;
                ip[0] = 0x45;
                ip[2] = char(n >> 8);
                ip[3] = char(n);
                store_be32(ip.data() + 12, id_a);
                store_be32(ip.data() + 16, id_b);
                // Under the tap lock, as the adapter's read path sends.
                tap_lock::guard g(host_a.lock);
                a.path().on_tap_ip4(1, reinterpret_cast<const uint8_t*>(ip.data()), n, to_b);
            }
            a.end_round();
            b.on_event(reader, fdl_readable);
        }
    };
    tunnel_rounds(50);
    const uint64_t before = from_a->rx.packets;
    g_allocs = 0;
    tunnel_rounds(1000);
    allocs = g_allocs;
    const uint64_t delivered = from_a->rx.packets - before;
    std::printf(
        "sa_alloc: %ld heap allocations in %llu tunnel packets with %u crypto workers (%llu "
        "system calls to send)\n",
        allocs, static_cast<unsigned long long>(delivered), workers,
        static_cast<unsigned long long>(a.send_batch().calls()));
    bool ok = true;
    if (delivered != 16000) {
        std::fprintf(stderr, "sa_alloc: %llu of 16000 tunnel packets arrived\n",
                     static_cast<unsigned long long>(delivered));
        ok = false;
    }
    // The workers did all of it: a's seal runs of up to four datagrams to an item, b's open one
    // or two.
    if (workers && (a.pool()->caller_items() != 0 || b.pool()->caller_items() != 0 ||
                    a.pool()->worker_items() < 16000 / 4 || b.pool()->worker_items() < 16000 / 2)) {
        std::fprintf(stderr,
                     "sa_alloc: the workers sealed %llu runs (the caller %llu) and opened %llu "
                     "(the caller %llu)\n",
                     static_cast<unsigned long long>(a.pool()->worker_items()),
                     static_cast<unsigned long long>(a.pool()->caller_items()),
                     static_cast<unsigned long long>(b.pool()->worker_items()),
                     static_cast<unsigned long long>(b.pool()->caller_items()));
        ok = false;
    }
    {
        tap_lock::guard ga(host_a.lock), gb(host_b.lock);
        a.unbind(*to_b);
        b.unbind(*from_a);
    }
    return ok;
}

} // namespace

int main() {
    if (!CRYPTO_set_mem_functions(counting_malloc, counting_realloc, plain_free)) {
        std::fprintf(stderr, "sa_alloc: the library allocated before main\n");
        return 2;
    }
    using namespace tv;
    dh_group group;
    auto tx = group.new_sa(true), rx = group.new_sa(false);
    bytes keymat(52, '\0');
    for (size_t i = 0; i < keymat.size(); ++i)
        keymat[i] = static_cast<char>(i * 13 + 5);
    tx->set_keys(keymat);
    rx->set_keys(keymat);
    bytes packet;
    packet.reserve(1400 + 8 + 64);

    auto run = [&](bool auth_only, size_t rounds) {
        tx->set_auth_only(auth_only);
        rx->set_auth_only(auth_only);
        for (size_t i = 0; i < rounds; ++i) {
            size_t n = i * 37 % 1401;
            packet.assign(8, '\0');
            packet.append(n, static_cast<char>(i));
            tx->protect(packet);
            if (!rx->unprotect(packet) || packet.size() != 8 + n) {
                std::fprintf(stderr, "sa_alloc: packet %zu of %zu bytes did not come back\n", i, n);
                std::exit(1);
            }
        }
    };
    // The first packets set up the library's per-thread random state.
    run(false, 100);
    g_allocs = 0;
    run(false, 20000); // also refills the IV pool many times
    run(true, 2000);
    long allocs = g_allocs;
    std::printf("sa_alloc: %ld heap allocations in 22000 packets\n", allocs);

    // The tunnels' packet path on loop 1: adapter packet -> protect -> batched send -> batched
    // read -> unprotect -> adapter write, both ends in this thread; then the same with crypto
    // workers sealing and opening every datagram beside it.
    fdl_init();
    long tunnel_allocs[2] = {};
    for (unsigned workers : {0u, 3u}) {
        if (!tunnel_path(group, workers, tunnel_allocs[workers ? 1 : 0]))
            return 1;
    }
    return allocs == 0 && tunnel_allocs[0] == 0 && tunnel_allocs[1] == 0 ? 0 : 1;
}
