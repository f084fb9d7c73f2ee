// A limit of a few log lines per kind and second for the lines that input can cause.
#pragma once

#include "foundation/mutex.h"

#include <cstdint>

namespace tv {

// One kind of log line that a sender on the network or on the adapter can cause per packet: at
// most lines_per_window lines each second; the lines held back are counted and reported with the
// next one written. Owned by whoever writes the line; any thread (loop 0 and loop 1 may share one).
class log_throttle {
public:
    static constexpr uint64_t window_ms = 1000;

    struct verdict {
        bool write = false;
        uint32_t held = 0; // lines held back since the last one written (when write is true)
        explicit operator bool() const { return write; }
    };

    explicit log_throttle(uint32_t lines_per_window = 1) : m_per_window(lines_per_window) {}
    log_throttle(const log_throttle&) = delete;
    log_throttle& operator=(const log_throttle&) = delete;

    // Whether a line may be written at now_ms; the count held back comes with a yes, so that two
    // threads never report the same lines twice.
    verdict allow(uint64_t now_ms);

private:
    const uint32_t m_per_window;
    mutex m_lock;
    uint64_t m_start TV_GUARDED_BY(m_lock) = 0; // the current window
    uint64_t m_end TV_GUARDED_BY(m_lock) = 0;
    uint32_t m_written TV_GUARDED_BY(m_lock) = 0; // lines written in it
    uint32_t m_held TV_GUARDED_BY(m_lock) = 0;    // lines held back since the last one written
};

// Completes a line that a throttle let through: when lines were held back before it, one more line
// "<prefix>(N more like it)".
void log_held(const char* prefix, uint32_t held);

} // namespace tv
