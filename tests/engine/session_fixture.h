// A session over memory ios with settable settings, keys, adapter and clock, for unit tests.
#pragma once

#include "engine/login.h"
#include "tests/support/engine_fakes.h"
#include "engine/session.h"
#include "tests/support/mem_io.h"
#include "tests/support/test_clock.h"

#include <memory>
#include <vector>

namespace tv::test {

struct recording_cb : ses_cb {
    std::vector<std::pair<uint32_t, uint8_t>> states;
    struct error {
        uint32_t kind, code;
        uint8_t retryable;
    };
    std::vector<error> errors;
    session_api* api = nullptr;
    bool tap_timeout_answer = true;
    int tap_timeouts = 0, close_guis = 0;
    void on_state_changed() override { states.emplace_back(api->state, api->substate); }
    void on_session_error(uint32_t k, uint32_t c, uint8_t r) override { errors.push_back({k, c, r}); }
    bool on_tap_timeout() override {
        ++tap_timeouts;
        return tap_timeout_answer;
    }
    uint32_t on_close_gui() override { return ++close_guis; }
};

struct recording_results : result_cb {
    std::vector<uint8_t> codes;
    void on_result(uint8_t c) override { codes.push_back(c); }
};

// One server frame as the client wrote it.
struct sent_msg {
    uint8_t type;
    bytes payload;
};

class test_session : public session {
public:
    using session::session;
    using session::raise_error;

    struct attempt {
        uint32_t mode, addr;
        uint16_t port;
    };
    std::vector<attempt> attempts;
    std::vector<bytes> lookups;
    bool resolve_at_once = true;
    uint32_t resolve_to = 0x7f000001;
    std::unique_ptr<mem_io_ctl> link;
    bool secure_channel = false; // pretend modes 2 and 4 have a channel

protected:
    io* open_bottom_io(uint32_t addr, uint16_t port) override {
        attempts.push_back({io_mode, addr, port});
        link = std::make_unique<mem_io_ctl>();
        return link->take();
    }
    io* open_secure_channel(io* bottom) override {
        if (secure_channel)
            return bottom;
        return session::open_secure_channel(bottom);
    }
    void begin_lookup(const bytes& h) override {
        lookups.push_back(h);
        if (resolve_at_once)
            on_resolved(0, 1, &resolve_to);
    }
    bool read_local_addr(uint32_t& a, int&) override {
        a = 0x7f000001;
        return true;
    }
};

} // namespace tv::test
