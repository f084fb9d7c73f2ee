// A session over memory ios with settable settings, keys, adapter and clock, for unit tests.
#pragma once

#include "engine/login.h"
#include "tests/support/engine_fakes.h"
#include "engine/session.h"
#include "tests/support/mem_io.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tv::test {

// Runs a session without a network: the overrides in test_session hand it memory links, instant
// lookups and a fixed local address, while the listeners record what it reports. A test plays the
// server. connect() opens the link and marks it ready, answer() frames a message and feeds it to
// the client, and sent() takes out what the client wrote. The answers must follow the login's
// order, as log_in() gives them. A listener's api must be set before it is attached, because
// on_state_changed reads the state through it.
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
    void on_session_error(uint32_t k, uint32_t c, uint8_t r) override {
        errors.push_back({k, c, r});
    }
    bool on_tap_timeout() override {
        ++tap_timeouts;
        return tap_timeout_answer;
    }
    // Returns the running count, so the first call answers 1.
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
    using session::raise_error;
    using session::session;

    struct attempt {
        uint32_t mode, addr;
        uint16_t port;
    };
    // In the order the session opened them; a reconnect adds an entry, with the io_mode in force
    // at that moment.
    std::vector<attempt> attempts;
    std::vector<bytes> lookups;
    // When false, the lookup is only recorded and no result is delivered from here.
    bool resolve_at_once = true;
    uint32_t resolve_to = 0x7f000001;
    // Controls the newest connection only. It is null until the first open and replaced at each
    // later one, so fetch it again after a reconnect instead of keeping a pointer.
    std::unique_ptr<mem_io_ctl> link;
    bool secure_channel = false; // pretend modes 2 and 4 have a channel

protected:
    io* open_bottom_io(uint32_t addr, uint16_t port) override {
        attempts.push_back({io_mode, addr, port});
        link = std::make_unique<mem_io_ctl>();
        return link->take();
    }
    // Mode 4: the proxy pipe's place, recorded with the proxy's address.
    io* open_proxy_io() override {
        attempts.push_back({io_mode, 0, 0});
        link = std::make_unique<mem_io_ctl>();
        return link->take();
    }
    io* open_secure_channel(io* bottom) override {
        // Passing the bottom io straight back makes messages travel over the memory link with no
        // channel setup in between.
        if (secure_channel)
            return bottom;
        return session::open_secure_channel(bottom);
    }
    void begin_lookup(const bytes& h) override {
        lookups.push_back(h);
        // The result arrives before begin_lookup returns, so going online reaches the open within
        // the same call.
        if (resolve_at_once)
            on_resolved(0, 1, &resolve_to);
    }
    bool read_local_addr(uint32_t& a, int&) override {
        a = 0x7f000001;
        return true;
    }
};

// helo_ok() sends these two values and server_sig() hashes them, so both must use the same
// constants for the signature to match.
inline const bytes server_nonce = "server-nonce";
inline const bytes server_dh = "server-dh";

inline bytes msgb(uint8_t type) { return bytes(1, char(type)); }

// A session over a memory link with recording listeners; log_in() answers for the server up to
// the logged-in state (ENRL without an identity, else AUTH).
class session_fx : public ::testing::Test {
protected:
    void SetUp() override {
        fdl_init();
        s.set_tap(&tp);
        cb.api = &s;
        s.set_ses_cb(&cb);
        s.set_result_cb(&results);
    }
    // Detached first, the listener hears nothing from the session's destruction.
    void TearDown() override { s.set_ses_cb(nullptr); }

    // Frames the client wrote since the last call.
    std::vector<sent_msg> sent() {
        std::vector<sent_msg> out;
        if (!s.link)
            return out;
        // Draining empties the link, so each frame is returned once; a call whose result is
        // dropped clears the way for the next check.
        bytes w = s.link->drain();
        msg_reader r(w);
        while (!r.at_end()) {
            uint32_t len = get_u32(r);
            get_u32(r);
            uint8_t type = get_u8(r);
            // The length counts what follows it: a four-byte field skipped here, the type byte and
            // the payload. A length of 12 therefore leaves 12 - 5 = 7 payload bytes.
            out.push_back({type, bytes(r.take(len - 5))});
        }
        return out;
    }
    std::vector<uint8_t> sent_types() {
        std::vector<uint8_t> t;
        for (auto& m : sent())
            t.push_back(m.type);
        return t;
    }
    void answer(uint8_t type, const bytes& payload = {}) {
        bytes f = frame_from_message(msgb(type) + payload);
        seal_plain_frame(f);
        // The session handles the frame inside this call, so callers can check its state on the
        // next line.
        s.link->feed(f);
    }
    bytes server_sig() {
        return "srv:" + login_hash_native(server_nonce, "client-nonce", server_dh, "client-dh");
    }
    bytes helo_ok() {
        bytes p;
        put_u8(p, 1);
        put_blob(p, server_nonce);
        put_blob(p, server_dh);
        return p;
    }
    bytes enrl_ok(uint32_t id, bytes sig = {}) {
        bytes p;
        put_u8(p, 1);
        put_u32(p, id);
        // An empty sig stands for the right signature; to have a wrong one sent, pass any other
        // non-empty bytes.
        put_blob(p, sig.empty() ? server_sig() : sig);
        put_u32(p, 0x5151);
        return p;
    }
    bytes auth_ok(bytes sig = {}) {
        bytes p;
        put_u8(p, 1);
        put_blob(p, sig.empty() ? server_sig() : sig);
        put_u32(p, 0x5252);
        return p;
    }
    bytes sync_ok(uint32_t flags) {
        bytes p;
        put_u8(p, 1);
        put_u32(p, flags);
        put_u32(p, 2);
        put_u32(p, 3);
        return p;
    }
    bytes error_msg(uint8_t code, const bytes& data = {}) { return bytes(1, char(code)) + data; }

    void connect() {
        s.go_online();
        ASSERT_TRUE(s.link);
        s.link->ready();
    }
    // From offline to logged in; the identity decides ENRL or AUTH.
    void log_in() {
        connect();
        ASSERT_EQ(s.state, st_helo);
        answer(msg::helo_answer, helo_ok());
        // Must mirror the client's own choice: without an identity it asks to enrol and waits for
        // that answer, with one it waits for the AUTH answer.
        if (cfg.id == 0)
            answer(msg::enrl_answer, enrl_ok(0x05010001));
        else
            answer(msg::auth_answer, auth_ok());
        ASSERT_EQ(s.state, st_disc);
        answer(msg::disc_answer, bytes(1, '\x01'));
        ASSERT_EQ(s.state, st_sync);
        answer(msg::sync_answer, sync_ok(0x1B3004));
        ASSERT_EQ(s.state, st_online);
        // Drops the frames of the login, so the next sent() holds only what the test itself
        // caused.
        sent();
    }

    test_clock clk;
    fake_settings cfg;
    fake_keys keys;
    fake_tap tp;
    recording_cb cb;
    recording_results results;
    // Declared last because it is built on cfg and keys; it is also destroyed first, while
    // everything it was given still exists.
    test_session s{cfg, keys};
};

} // namespace tv::test
