// Admission of user interfaces to the service link, on loop 0.
#include "shell/rpc_listener.h"

#include "foundation/clock.h"
#include "foundation/log.h"

namespace tv {

// Nothing is watched until start(); both entries name this object as their handler, so it is
// neither copied nor moved.
rpc_listener::rpc_listener(std::function<bool(uint32_t)> allowed,
                           std::function<void(int, uint32_t)> admit)
    : m_allowed(std::move(allowed)), m_admit(std::move(admit)), m_entry(this, 0), m_tick(this, 0) {}

rpc_listener::~rpc_listener() { stop(); }

bool rpc_listener::start(const std::string& path, const socket_access& access) {
    stop();
    m_fd = unique_fd(rpc_listen(path, access));
    if (!m_fd)
        return false;
    // Set before the entries are added, because stop() unlinks m_path if either add fails.
    m_path = path;
    m_entry.socket = m_fd.get();
    m_entry.interest = fdl_readable;
    m_tick.period = 100000; // the deadlines are hundreds of milliseconds long
    if (fdl_add(m_entry) < 0 || fdl_add(m_tick) < 0) {
        stop();
        return false;
    }
    log_printf("rpc: listening at %s (mode %o)\n", path.c_str(), access.mode);
    return true;
}

void rpc_listener::stop() {
    fdl_remove(m_entry);
    fdl_remove(m_tick);
    m_pending.clear();
    // Only a socket that start() made is unlinked, so a repeated stop(), or one after a failed
    // listen, leaves the path alone.
    if (m_fd) {
        // Nobody answers there any more: a client finds no socket rather than a dead one.
        rpc_unlink(m_path);
        m_fd = unique_fd();
    }
}

void rpc_listener::on_event(fdl_entry& entry, uint32_t bits) {
    if (&entry == &m_entry && (bits & fdl_readable) != 0)
        accept_all();
    else if (&entry == &m_tick)
        check_deadlines();
}

// Takes connections until rpc_accept yields none, so one readable event can admit several to the
// pending list. Each early continue closes its connection as fd goes out of scope.
void rpc_listener::accept_all() {
    for (;;) {
        bool exhausted = false;
        unique_fd fd(rpc_accept(m_fd.get(), &exhausted));
        if (exhausted) {
            // Logged for the first failure in this object's life only; the count goes on rising.
            if (m_accept_failures++ == 0)
                log_printf("rpc: no descriptor left for a connection, waiting\n");
            m_entry.interest = 0;
            fdl_modify(m_entry);
            m_resume_at = clock_ms() + retry_ms;
            return;
        }
        if (!fd)
            return;
        std::optional<uint32_t> uid = rpc_peer_uid(fd.get());
        if (!uid) {
            if (auto v = m_log_closed.allow(clock_ms())) {
                log_printf("rpc: connection without a user id, closed\n");
                log_held("rpc: ", v.held);
            }
            continue;
        }
        // Refused connections waiting out their deadline count too. At 32 the newcomer is closed
        // and those already waiting keep their places.
        if (m_pending.size() >= max_pending) {
            if (auto v = m_log_closed.allow(clock_ms())) {
                log_printf("rpc: %zu connections waiting, closing the one from uid %u\n",
                           m_pending.size(), *uid);
                log_held("rpc: ", v.held);
            }
            continue;
        }
        auto c = std::make_unique<conn>();
        c->owner = this;
        c->fd = std::move(fd);
        c->uid = *uid;
        c->deadline = clock_ms() + greeting_ms;
        // Events for this socket go to the conn itself. It lives on the heap, so the entry's
        // address stays the same when the pointer moves into the list.
        c->entry.handler = c.get();
        c->entry.loop = 0;
        c->entry.socket = c->fd.get();
        c->entry.interest = fdl_readable;
        if (fdl_add(c->entry) < 0)
            continue;
        m_pending.push_back(std::move(c));
    }
}

void rpc_listener::conn::on_event(fdl_entry&, uint32_t bits) {
    // A refused client has had its answer; anything more it sends must not start a second round.
    if ((bits & fdl_readable) == 0 || refused)
        return;
    rpc_listener* l = owner;
    l->greeted(l->find(this)); // may delete this
}

rpc_listener::conn_list::iterator rpc_listener::find(conn* c) {
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
        if (it->get() == c)
            return it;
    return m_pending.end();
}

void rpc_listener::greeted(conn_list::iterator it) {
    if (it == m_pending.end())
        return;
    conn& c = **it;
    uint8_t b = 0xFF;
    int got = rpc_read_byte(c.fd.get(), b);
    // No byte yet: the connection stays pending until it greets or its deadline passes.
    if (got == 0)
        return;
    if (got < 0 || b != 0) {
        // Closed before greeting, or a greeting that is not ours: no answer.
        close_conn(it);
        return;
    }
    if (auto v = m_log_conn.allow(clock_ms())) {
        log_printf("rpc: pipe connection from [uid %u]\n", c.uid);
        log_held("rpc: ", v.held);
    }
    if (!m_allowed(c.uid)) {
        // One refusal at a time per user: a client that keeps trying holds no more than one.
        for (auto& other : m_pending)
            if (other.get() != &c && other->refused && other->uid == c.uid) {
                close_conn(it);
                return;
            }
        rpc_write_byte(c.fd.get(), 1);
        // No longer watched, but kept in m_pending so that check_deadlines() closes it. A client
        // accepted at 5000 and refused at 5200 has its deadline moved from 5500 to 6200.
        fdl_remove(c.entry);
        c.refused = true;
        c.deadline = clock_ms() + refusal_ms;
        if (auto v = m_log_refused.allow(clock_ms())) {
            log_printf("rpc: uid %u refused\n", c.uid);
            log_held("rpc: ", v.held);
        }
        return;
    }
    // The answer goes out before the descriptor is handed on, so it precedes whatever the new
    // holder writes.
    if (!rpc_write_byte(c.fd.get(), 0)) {
        close_conn(it);
        return;
    }
    fdl_remove(c.entry);
    // Releasing the descriptor keeps the erase from closing it, and uid is copied because c dies
    // with its list element. m_admit runs last, when the listener holds nothing of this
    // connection.
    int fd = c.fd.release();
    uint32_t uid = c.uid;
    m_pending.erase(it);
    m_admit(fd, uid);
}

void rpc_listener::close_conn(conn_list::iterator it) {
    fdl_remove((*it)->entry);
    m_pending.erase(it);
}

int32_t rpc_listener::wait_period(const fdl_entry& entry) {
    return m_pending.empty() && m_resume_at == 0 ? -1 : entry.period;
}

void rpc_listener::check_deadlines() {
    uint64_t now = clock_ms();
    // Zero means accepting is not paused. A failure at 5000 sets 5100, and the first tick from
    // then on watches the socket again.
    if (m_resume_at != 0 && now >= m_resume_at) {
        m_resume_at = 0;
        m_entry.interest = fdl_readable;
        fdl_modify(m_entry);
    }
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // Taken first because close_conn() erases it; other list iterators stay valid.
        auto next = std::next(it);
        if (now >= (*it)->deadline) {
            if (!(*it)->refused) {
                if (auto v = m_log_closed.allow(now)) {
                    log_printf("rpc: no greeting from uid %u, closed\n", (*it)->uid);
                    log_held("rpc: ", v.held);
                }
            }
            close_conn(it);
        }
        it = next;
    }
}

} // namespace tv
