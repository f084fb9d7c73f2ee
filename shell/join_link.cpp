// Sending and receiving join requests over the per-user socket.
#include "shell/join_link.h"

#include "foundation/clock.h"
#include "foundation/log.h"
#include "shell/join_socket.h"
#include "shell/rpc_socket.h"

#include <cerrno>

namespace tv {

namespace {

// Carries one join request from a sending process to a listening one, and one u32 result back.
// SendJoinCommand connects, checks the peer's uid, writes the framed record and polls for the four
// answer bytes, all under one deadline. On the other end start() registers the socket and a tick
// with loop 0, accept_all() turns each connection it admits into a conn in m_pending, and
// readable() gathers that conn's bytes over several events. answer() then replies, closes the conn
// and only after that calls the target.
bytes framed(const bytes& record) {
    bytes out;
    put_u32(out, static_cast<uint32_t>(record.size()));
    out += record;
    return out;
}

// With 500 ms left this gives 10, with 4 left it gives 4, and past the deadline 0, which makes
// poll return at once.
int slice_ms(uint64_t deadline) {
    uint64_t now = clock_ms();
    // Short slices, so that the deadline follows clock_ms() (which tests may move) closely.
    return now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, 10));
}

} // namespace

// limit_ms covers connecting and waiting for the answer together, so time spent on a full queue is
// missing later.
uint32_t SendJoinCommand(const join_command& c, const std::string& path, uint64_t limit_ms) {
    uint64_t deadline = clock_ms() + limit_ms;
    unique_fd fd;
    for (;;) {
        int raw = join_connect(path);
        // Saved before anything else runs, since later calls may change errno.
        int err = errno;
        fd = unique_fd(raw);
        if (fd)
            break;
        // Only a full queue is worth another try. Running out of descriptors is this side's own
        // trouble and says nothing about the receiver, hence the separate result.
        if (err != EAGAIN) {
            log_printf("ipc: connect(%s) %d\n", path.c_str(), err);
            return err == EMFILE || err == ENFILE ? cmd_internal : cmd_not_running;
        }
        // The receiver's queue is full: it is busy, not gone.
        if (clock_ms() >= deadline)
            return cmd_not_running;
        // poll ignores a negative descriptor, so this is a plain sleep between two attempts.
        join_poll(-1, false, slice_ms(deadline));
    }
    // The request carries a password: only this user's own receiver hears it.
    std::optional<uint32_t> peer = rpc_peer_uid(fd.get());
    if (!peer || *peer != own_uid()) {
        log_printf("ipc: the receiver runs as uid %d, not this user\n", peer ? int(*peer) : -1);
        return cmd_not_running;
    }
    bytes out = framed(encode_join_record(c));
    size_t sent = 0;
    bytes in;
    // Nothing is read until the whole request is written; sent keeps the place when the socket
    // takes only a part.
    while (in.size() < 4) {
        if (sent < out.size()) {
            if (!join_write(fd.get(), out, sent))
                return cmd_not_running;
        } else {
            int got = join_read(fd.get(), in, 4 - in.size());
            if (got < 0)
                return cmd_not_running; // closed without an answer: nobody took it
            if (got > 0)
                continue;
        }
        if (clock_ms() >= deadline) {
            log_printf("ipc: no answer within %llu ms\n",
                       static_cast<unsigned long long>(limit_ms));
            return cmd_not_running;
        }
        // Waits for room while a part of the request is unsent, and for the answer after that.
        join_poll(fd.get(), sent < out.size(), slice_ms(deadline));
    }
    msg_reader r(in);
    return get_u32(r);
}

// Both entries name this object as their handler, so on_event() tells them apart by address.
join_receiver::join_receiver(join_target& target)
    : m_target(target), m_entry(this, 0), m_tick(this, 0) {}

join_receiver::~join_receiver() { stop(); }

// Stops first, so a second call moves the receiver to the new path.
bool join_receiver::start(const std::string& path) {
    stop();
    if (path.empty()) {
        log_printf("ipc: no runtime folder, join requests cannot reach this process\n");
        return false;
    }
    std::string folder = path.substr(0, path.rfind('/'));
    if (!make_private_folder(folder))
        return false;
    // uid and gid stay unset, so rpc_listen sets the mode and leaves the ownership alone.
    socket_access only_me;
    only_me.mode = 0600;
    m_fd = unique_fd(rpc_listen(path, only_me));
    if (!m_fd)
        return false;
    // Path and inode are recorded before the entries are added, because stop() needs them to
    // remove the socket file if adding fails.
    m_path = path;
    m_inode = inode_of(path);
    m_entry.socket = m_fd.get();
    m_entry.interest = fdl_readable;
    m_tick.period = 0;
    if (fdl_add(m_entry) < 0 || fdl_add(m_tick) < 0) {
        stop();
        return false;
    }
    log_printf("ipc: join requests at %s\n", path.c_str());
    return true;
}

// Also runs before the first start and after a failed one, so fdl_remove can be given entries that
// were not added.
void join_receiver::stop() {
    fdl_remove(m_entry);
    fdl_remove(m_tick);
    m_pending.clear();
    if (m_fd) {
        unlink_if_inode(m_path, m_inode);
        m_fd = unique_fd();
    }
}

void join_receiver::on_event(fdl_entry& entry, uint32_t bits) {
    if (&entry == &m_entry && (bits & fdl_readable) != 0) {
        accept_all();
    } else if (&entry == &m_tick) {
        uint64_t now = clock_ms();
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            // close_conn() erases the element, so the next iterator is taken beforehand.
            auto next = std::next(it);
            if (now >= (*it)->deadline) {
                log_printf("ipc: no request within %llu ms, closed\n",
                           static_cast<unsigned long long>(join_deadline_ms));
                close_conn(it);
            }
            it = next;
        }
    }
}

// Takes connections until accept has no more to give, so one readable event can serve several
// senders.
void join_receiver::accept_all() {
    for (;;) {
        unique_fd fd(rpc_accept(m_fd.get()));
        if (!fd)
            return;
        std::optional<uint32_t> uid = rpc_peer_uid(fd.get());
        if (!uid || *uid != own_uid()) {
            // The folder keeps other users out; this is the check that does not depend on it.
            log_printf("ipc: join request from uid %d refused\n", uid ? int(*uid) : -1);
            continue;
        }
        // A ninth connection is accepted and closed at once instead of being left in the queue;
        // its sender gets no answer and reports cmd_not_running.
        if (m_pending.size() >= max_pending) {
            log_printf("ipc: %zu join requests waiting, one more closed\n", m_pending.size());
            continue;
        }
        log_printf("got wmTervane\n");
        // The conn lives on the heap, so the address given to the loop stays the same when the
        // pointer moves into the list.
        auto c = std::make_unique<conn>();
        c->owner = this;
        c->fd = std::move(fd);
        c->deadline = clock_ms() + join_deadline_ms;
        c->entry.handler = c.get();
        c->entry.loop = 0;
        c->entry.socket = c->fd.get();
        c->entry.interest = fdl_readable;
        if (fdl_add(c->entry) < 0)
            continue;
        m_pending.push_back(std::move(c));
    }
}

void join_receiver::conn::on_event(fdl_entry&, uint32_t bits) {
    if ((bits & fdl_readable) != 0)
        owner->readable(this); // may delete this
}

// Turns the raw pointer from an event into the iterator that closing needs; end() means the conn
// is no longer pending.
join_receiver::conn_list::iterator join_receiver::find(conn* c) {
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        if (it->get() == c)
            return it;
    return m_pending.end();
}

// Does one read per event: first the four length bytes, then the record. For a length of 20, want
// is 4, then 20; if 15 of those come, the size is 19 and the next want is 5.
void join_receiver::readable(conn* cp) {
    auto it = find(cp);
    if (it == m_pending.end())
        return;
    conn& c = **it;
    size_t want = c.in.size() < 4 ? 4 - c.in.size() : 0;
    if (c.in.size() >= 4) {
        msg_reader r(c.in);
        want = 4 + size_t(get_u32(r)) - c.in.size(); // the length was checked when it came
    }
    if (join_read(c.fd.get(), c.in, want) < 0) {
        close_conn(it); // gone before it finished its request
        return;
    }
    if (c.in.size() < 4)
        return;
    msg_reader r(c.in);
    uint32_t len = get_u32(r);
    // Checked as soon as the length is in and before any of the record is read, so want stays
    // within 513 bytes and the buffer cannot grow past 517.
    if (len > max_record) {
        log_printf("invalid syntax\n");
        answer(it, cmd_syntax, nullptr);
        return;
    }
    if (c.in.size() < 4 + size_t(len))
        return;
    std::optional<join_command> cmd = decode_join_record(std::string_view(c.in).substr(4));
    if (!cmd) {
        log_printf("invalid syntax\n");
        answer(it, cmd_syntax, nullptr);
    } else if (m_target.logged_in()) {
        answer(it, cmd_accepted, &*cmd);
    } else {
        answer(it, cmd_offline, nullptr);
    }
}

// taken must not point into the conn, which is gone by the time the target is called; readable()
// passes its own local. The iterator is invalid afterwards.
void join_receiver::answer(conn_list::iterator it, uint32_t result, const join_command* taken) {
    bytes out;
    put_u32(out, result);
    size_t done = 0;
    // Four bytes into an empty socket buffer: they leave at once or the sender is gone.
    join_write((*it)->fd.get(), out, done);
    close_conn(it);
    if (taken != nullptr)
        m_target.take_join(*taken);
}

// The entry leaves the loop first, because erasing destroys the conn that holds it and closes its
// descriptor.
void join_receiver::close_conn(conn_list::iterator it) {
    fdl_remove((*it)->entry);
    m_pending.erase(it);
}

} // namespace tv
