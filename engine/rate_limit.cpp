// Leaky-bucket rate limiter.
#include "engine/rate_limit.h"

namespace tv {

bool rate_limiter::allow(uint32_t n, uint64_t now_ms) {
    uint32_t rate = m_rate ? *m_rate : 0;
    if (rate == 0)
        return true;
    if (now_ms != m_last_ms) {
        if (m_level != 0 && now_ms > m_last_ms) {
            // 64-bit arithmetic: elapsed * rate cannot overflow for any realistic gap (rate < 2^32,
            // elapsed clamped to a day).
            uint64_t elapsed = now_ms - m_last_ms;
            if (elapsed > 86400000)
                elapsed = 86400000;
            uint64_t drained = elapsed * rate / 1000;
            m_level = drained >= m_level ? 0 : m_level - drained;
        }
        m_last_ms = now_ms;
    }
    if (n == 0)
        return true;
    uint64_t add = uint64_t(n) * 8;
    if (m_level != 0 && m_level + add > rate)
        return false;
    m_level += add;
    return true;
}

} // namespace tv
