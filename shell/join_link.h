// The two ends of the join-request hand-over between a second start and the running user
// interface, over the per-user socket. A request travels as a u32 big-endian length and the join
// record; the answer is one u32 big-endian result (see command_file.h).
#pragma once

#include "foundation/fd.h"
#include "foundation/fdl.h"
#include "shell/command_file.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

namespace tv {

// The sending end: connects to path, makes sure the listening end runs as this user, sends the
// record and waits for the answer until limit_ms have passed on clock_ms(). cmd_not_running when
// nothing listens, the other end is another user's, it closes without an answer or time runs out.
uint32_t SendJoinCommand(const join_command& c, const std::string& path,
                         uint64_t limit_ms = join_deadline_ms);

// What the receiver hands a request to: the process that owns the main window.
class join_target {
public:
    virtual ~join_target() = default;
    // Whether the engine is logged in; a request is taken only then.
    virtual bool logged_in() = 0;
    // A request that was taken (answered cmd_accepted); called on loop 0 after the answer left.
    virtual void take_join(const join_command& c) = 0;
};

// The receiving end: listens at the per-user socket on loop 0, serves only connections from this
// process's own user, and answers each well-formed request with cmd_accepted (handing it to the
// target) or cmd_offline, a malformed one with cmd_syntax. A connection that has not sent its
// request within join_deadline_ms is closed. Owned by the user interface's process; loop 0 only.
class join_receiver final : public fdl_handler {
public:
    static constexpr size_t max_pending = 8;
    static constexpr size_t max_record = 3 + 255 + 255;

    explicit join_receiver(join_target& target);
    ~join_receiver() override;
    join_receiver(const join_receiver&) = delete;
    join_receiver& operator=(const join_receiver&) = delete;

    // Makes the private folder and the socket at path (replacing a stale one); false when it
    // cannot, with the reason logged.
    bool start(const std::string& path);
    void stop();
    bool listening() const { return static_cast<bool>(m_fd); }
    size_t pending() const { return m_pending.size(); }

    void on_event(fdl_entry& entry, uint32_t bits) override;

private:
    struct conn final : fdl_handler {
        join_receiver* owner = nullptr;
        unique_fd fd;
        bytes in;
        uint64_t deadline = 0;
        fdl_entry entry;
        void on_event(fdl_entry& e, uint32_t bits) override;
    };
    using conn_list = std::list<std::unique_ptr<conn>>;

    void accept_all();
    void readable(conn* c);
    void answer(conn_list::iterator it, uint32_t result, const join_command* taken);
    void close_conn(conn_list::iterator it);
    conn_list::iterator find(conn* c);

    join_target& m_target;
    unique_fd m_fd;
    std::string m_path;
    uint64_t m_inode = 0;
    fdl_entry m_entry;
    fdl_entry m_tick; // every pass of loop 0: the deadlines
    conn_list m_pending;
};

} // namespace tv
