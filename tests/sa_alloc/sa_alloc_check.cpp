// Counts heap allocations, the library's and our own, while two keyed associations protect and
// check packets of every size up to 1400 bytes, and fails when there is any. The library's
// allocator is replaced before it makes its first allocation.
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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
    return allocs == 0 ? 0 : 1;
}
