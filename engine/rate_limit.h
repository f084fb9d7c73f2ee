// Leaky-bucket rate limiter for data traffic: one per direction for the session, one per peer.
#pragma once

#include <cstdint>

namespace tv {

// The bucket holds bits and drains at the rate (bits per second) it points to; a rate of 0 lets
// everything through. Not locked: used only on the engine loop's thread.
class rate_limiter {
public:
    explicit rate_limiter(const uint32_t* rate = nullptr) : m_rate(rate) {}
    void set_rate(const uint32_t* rate) { m_rate = rate; }

    // May a packet of n bytes pass at time now_ms (monotonic milliseconds)? An empty bucket always
    // admits one packet, however large, so the bucket holds about one second of traffic.
    bool allow(uint32_t n, uint64_t now_ms);

    uint64_t level_bits() const { return m_level; }

private:
    const uint32_t* m_rate;
    uint64_t m_level = 0;
    uint64_t m_last_ms = 0;
};

} // namespace tv
