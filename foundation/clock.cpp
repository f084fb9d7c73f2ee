// The replaceable clock.
#include "foundation/clock.h"

#include "foundation/os/sys.h"

#include <atomic>

namespace tv {

namespace {
std::atomic<clock_source*> g_source{nullptr};
}

uint64_t clock_ms() {
    clock_source* s = g_source.load(std::memory_order_acquire);
    return s != nullptr ? s->now_ms() : os::monotonic_ms();
}

void set_clock_source(clock_source* src) { g_source.store(src, std::memory_order_release); }

} // namespace tv
