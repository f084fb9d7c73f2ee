// The replaceable clock.
#include "foundation/clock.h"

#include "foundation/os/sys.h"

#include <atomic>
#include <ctime>

namespace tv {

namespace {
// Null selects the system clocks. The pointer is borrowed and never deleted here.
std::atomic<clock_source*> g_source{nullptr};
}

uint64_t clock_ms() {
    // Pairs with the release store in set_clock_source, so the source's earlier initialisation is
    // visible here.
    clock_source* s = g_source.load(std::memory_order_acquire);
    return s != nullptr ? s->now_ms() : os::monotonic_ms();
}

// Lets a source that overrides only now_ms() keep real dates.
uint64_t clock_source::calendar_s() { return static_cast<uint64_t>(std::time(nullptr)); }

uint64_t calendar_s() {
    clock_source* s = g_source.load(std::memory_order_acquire);
    return s != nullptr ? s->calendar_s() : static_cast<uint64_t>(std::time(nullptr));
}

void set_clock_source(clock_source* src) { g_source.store(src, std::memory_order_release); }

} // namespace tv
