// The service's listening end of the link: accepts user interfaces, reads their greeting byte,
// admits or refuses them by user id, and hands admitted connections on. Every wait is a deadline
// checked on loop 0, so a silent or refused client never holds up the loop.
#pragma once

#include "foundation/fd.h"
#include "foundation/fdl.h"
#include "foundation/log_throttle.h"
#include "shell/rpc_socket.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace tv {

class rpc_listener final : public fdl_handler {
public:
    static constexpr uint64_t greeting_ms = 500; // a client must greet within this
    static constexpr uint64_t refusal_ms = 1000; // a refused client's link stays open this long
    static constexpr size_t max_pending = 32;    // connections waiting for a greeting or a close
    static constexpr uint64_t retry_ms = 100;    // pause after running out of descriptors
    // Log lines a second of each kind that a connection writes: any local user may connect, as
    // often as it likes, whether or not it is let in.
    static constexpr uint32_t conn_lines_per_s = 5;

    // allowed: whether a user id may use the link. admit: takes an admitted connection (the
    // descriptor, positioned behind the greeting byte) and the user id.
    rpc_listener(std::function<bool(uint32_t uid)> allowed,
                 std::function<void(int fd, uint32_t uid)> admit);
    ~rpc_listener() override;
    rpc_listener(const rpc_listener&) = delete;
    rpc_listener& operator=(const rpc_listener&) = delete;

    // Makes the listening socket at path and watches it on loop 0; false when it cannot be made.
    bool start(const std::string& path, const socket_access& access);
    void stop();
    bool listening() const { return static_cast<bool>(m_fd); }
    // Connections accepted but neither admitted nor closed yet.
    size_t pending() const { return m_pending.size(); }
    // Accepts that failed for lack of descriptors.
    uint32_t accept_failures() const { return m_accept_failures; }

    void on_event(fdl_entry& entry, uint32_t bits) override;
    // The deadline tick bounds loop 0's wait only while a connection or a paused accept has one.
    int32_t wait_period(const fdl_entry& entry) override;

private:
    struct conn final : fdl_handler {
        rpc_listener* owner = nullptr;
        unique_fd fd;
        uint32_t uid = 0;
        uint64_t deadline = 0;
        bool refused = false; // answered 1; closed at the deadline
        fdl_entry entry;
        void on_event(fdl_entry& e, uint32_t bits) override;
    };
    using conn_list = std::list<std::unique_ptr<conn>>;

    void accept_all();
    void greeted(conn_list::iterator it);
    void close_conn(conn_list::iterator it);
    void check_deadlines();
    conn_list::iterator find(conn* c);

    std::function<bool(uint32_t)> m_allowed;
    std::function<void(int, uint32_t)> m_admit;
    unique_fd m_fd;
    std::string m_path;
    fdl_entry m_entry;
    fdl_entry m_tick; // every pass of loop 0: the deadlines
    conn_list m_pending;
    // While no descriptor is left the waiting connection keeps the socket readable: it is left
    // out of the wait until this time, so the loop does not spin on it.
    uint64_t m_resume_at = 0;
    uint32_t m_accept_failures = 0;
    log_throttle m_log_conn{conn_lines_per_s}, m_log_refused{conn_lines_per_s},
        m_log_closed{conn_lines_per_s};
};

} // namespace tv
