// The one-line-per-second limit of the packet path's drop lines.
#include "engine/log_throttle.h"

namespace tv {

bool log_throttle::allow(uint64_t now_ms) {
    if (now_ms < m_next) {
        ++m_held;
        return false;
    }
    m_next = now_ms + 1000;
    m_shown_suppressed = m_held;
    m_held = 0;
    return true;
}

} // namespace tv
