// A limit of one log line per kind and second for the drops of the packet path.
#pragma once

#include <cstdint>

namespace tv {

// One line per kind and second at most; the lines held back are counted into the next one. Each
// instance belongs to one kind of line and is used by one thread (loop 1).
class log_throttle {
public:
    // True when a line may be written now; suppressed() then tells how many were held back.
    bool allow(uint64_t now_ms);
    uint32_t suppressed() const { return m_shown_suppressed; }

private:
    uint64_t m_next = 0;
    uint32_t m_held = 0;
    uint32_t m_shown_suppressed = 0;
};

} // namespace tv
