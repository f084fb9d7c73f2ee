// The program's clock: 64-bit monotonic milliseconds, replaceable by tests.
#pragma once

#include <cstdint>

namespace tv {

// A source of monotonic milliseconds. The system's is used unless a test installs its own.
class clock_source {
public:
    virtual ~clock_source() = default;
    virtual uint64_t now_ms() = 0;
    // Calendar seconds since 1970 (UTC); the system's unless a source says otherwise.
    virtual uint64_t calendar_s();
};

// Monotonic milliseconds since an arbitrary origin; never goes backwards. Any thread.
uint64_t clock_ms();

// Calendar seconds since 1970 (UTC), for dates kept in the configuration; follows an installed
// clock source. Any thread.
uint64_t calendar_s();

// The low 32 bits of clock_ms(), for the fields that are 32-bit tick counts on a wire or in a file.
// Compare such ticks by signed difference (tick_reached), never with <, because they wrap.
inline uint32_t tick_ms() { return static_cast<uint32_t>(clock_ms()); }
inline bool tick_reached(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) >= 0;
}

// Installs a replacement clock (nullptr restores the system's). Tests only; the source must outlive
// its installation.
void set_clock_source(clock_source* src);

} // namespace tv
