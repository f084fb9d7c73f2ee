// A clock that tests set by hand; installed for its lifetime.
#pragma once

#include "foundation/clock.h"

#include <atomic>

namespace tv::test {

class test_clock : public clock_source {
public:
    explicit test_clock(uint64_t start_ms = 1000000) : m_now(start_ms) { set_clock_source(this); }
    ~test_clock() override { set_clock_source(nullptr); }
    test_clock(const test_clock&) = delete;
    test_clock& operator=(const test_clock&) = delete;

    uint64_t now_ms() override { return m_now.load(); }
    // The calendar moves with the clock, from a fixed date (2027-01-15 08:00 UTC at the start).
    uint64_t calendar_s() override { return calendar_origin_s + m_now.load() / 1000; }
    static constexpr uint64_t calendar_origin_s = 1800000000;
    void set(uint64_t ms) { m_now.store(ms); }
    void advance(uint64_t ms) { m_now.fetch_add(ms); }

private:
    std::atomic<uint64_t> m_now;
};

} // namespace tv::test
