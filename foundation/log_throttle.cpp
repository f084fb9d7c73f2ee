// The per-second limit of the log lines that input can cause per packet.
#include "foundation/log_throttle.h"

#include "foundation/log.h"

namespace tv {

log_throttle::verdict log_throttle::allow(uint64_t now_ms) {
    mutex_guard g(m_lock);
    // The program's clock never runs backwards; a test that installs an earlier clock than the one
    // the last window was opened on starts afresh instead of staying silent until it catches up.
    if (now_ms >= m_end || now_ms < m_start) {
        m_start = now_ms;
        m_end = now_ms + window_ms;
        m_written = 0;
    }
    if (m_written < m_per_window) {
        ++m_written;
        verdict v{true, m_held};
        m_held = 0;
        return v;
    }
    if (m_held != UINT32_MAX)
        ++m_held;
    return {};
}

void log_held(const char* prefix, uint32_t held) {
    if (held)
        log_printf("%s(%u more like it)\n", prefix, held);
}

} // namespace tv
