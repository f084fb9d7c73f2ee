// Hands each of the server's answer codes to the listener that asked for it.
#pragma once

#include "engine/session_api.h"
#include "foundation/log_throttle.h"

#include <cstddef>
#include <cstdint>
#include <deque>

namespace tv {

// The requests still waiting for an answer code, oldest first, each with the result listener that
// was installed when it went out (or nobody, for a request no listener asked for). The server
// answers the requests of one kind in the order they were sent, so an answer belongs to the
// oldest request of its kind. An answer whose asker has since been replaced, or that no request
// waits for, is dropped with a log line: it never reaches a listener that did not ask.
// Owned by the session (kinds are the server's message types) and by the service link's client
// end (one kind); runs on the owner's thread.
class result_router {
public:
    // The requests remembered at most: the oldest is forgotten beyond (its answer never came).
    static constexpr size_t max_outstanding = 256;

    // prefix: the owner's log prefix ("ses: ").
    explicit result_router(const char* prefix) : m_prefix(prefix) {}
    result_router(const result_router&) = delete;
    result_router& operator=(const result_router&) = delete;

    // Installs the listener (null: the built-in no-op one). Requests sent under an earlier
    // listener stay that listener's: their answers are dropped. Installing the same listener
    // again keeps its requests.
    void set_listener(result_cb* cb);
    result_cb& listener() const { return *m_cb; }

    // A request of this kind went out: for the installed listener, or (for_listener false) for
    // nobody.
    void sent(uint8_t kind, bool for_listener);
    // The answer code to the oldest request of this kind out; now_ms paces the log lines.
    void answered(uint8_t kind, uint8_t code, uint64_t now_ms);
    // The link ended: no answer can come to the requests out. The installed listener is told
    // when some of them were its own.
    void clear();
    size_t outstanding() const { return m_out.size(); }

private:
    struct request {
        uint8_t kind;
        uint64_t asker; // the listener's turn, 0 for nobody
    };
    const char* m_prefix;
    result_cb* m_cb = &no_result_cb();
    // Each listener installed gets a turn of its own, so that a new listener at the address of
    // one that is gone is not taken for it.
    uint64_t m_turn = 1;
    std::deque<request> m_out;
    log_throttle m_log_drop;
};

} // namespace tv
