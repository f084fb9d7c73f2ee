// The Unix stream socket io of the local RPC link.
#include "transport/file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "foundation/log.h"

namespace tv {
namespace {

// Carries bytes over a socket handed in as a descriptor, driven by readiness events from the loop.
// open registers the entry; on_event then flushes what is pending, tells the sink it may write,
// and hands it what recv returns. write takes a whole block or nothing, keeps an unsent rest in
// m_pending, and on_ready follows once that rest is gone. fail and close both set m_failed, after
// which the other methods do no more I/O.
constexpr size_t read_block = 0x2000;

bool peer_gone(int err) { return err == ECONNRESET || err == EPIPE; }

} // namespace

file_io::file_io(int fd) : m_fd(fd), m_entry(this, 0) { m_entry.socket = fd; }

file_io::~file_io() { fdl_remove(m_entry); }

file_io* file_io_new(int fd) { return new file_io(fd); }

void file_io::open(io_sink* sink) {
    m_upper = sink;
    if (m_failed)
        return;
    m_ready_owed = true;
    // Writable is asked for even with nothing to send: the first such event pays the on_ready owed
    // to this sink. A pause made before open is kept.
    m_entry.interest = (m_paused ? 0 : fdl_readable) | fdl_writable;
    if (!m_opened) {
        m_opened = true;
        int fl = ::fcntl(m_fd.get(), F_GETFL);
        if (fl >= 0)
            ::fcntl(m_fd.get(), F_SETFL, fl | O_NONBLOCK);
        fdl_add(m_entry);
    } else {
        fdl_modify(m_entry);
    }
}

// A null tag means the peer closed, anything else is an error with its code. m_failed is set and
// the sink dropped before the callback, so a write made from inside it returns 0 and no second
// report can follow.
void file_io::fail(const char* tag, int err) {
    m_failed = true;
    fdl_remove(m_entry);
    io_sink* up = m_upper;
    m_upper = nullptr; // no further callbacks
    if (!up)
        return;
    if (tag)
        up->on_error(tag, err);
    else
        up->on_close();
}

size_t file_io::write(std::string_view data) {
    if (!m_opened || m_failed || !m_pending.empty() || data.empty())
        return 0;
    busy_scope busy(*this);
    ssize_t r;
    do {
        r = ::send(m_fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        const int err = errno;
        log_printf("file_io: write failed, %d\n", err);
        fail("WriteFile", err);
        return 0;
    }
    const size_t taken = r < 0 ? 0 : size_t(r);
    if (taken < data.size()) {
        // The rest is kept here and the full size reported. If send takes 6000 of 10000 bytes,
        // 4000 wait in m_pending, the caller sees 10000, and further writes return 0 until they
        // are flushed.
        m_pending.assign(data.substr(taken));
        m_entry.interest |= fdl_writable;
        fdl_modify(m_entry);
    }
    return data.size();
}

void file_io::flush_pending() {
    while (!m_pending.empty()) {
        ssize_t r = ::send(m_fd.get(), m_pending.data(), m_pending.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (r < 0) {
            const int err = errno;
            log_printf("file_io: write failed, %d\n", err);
            fail("WriteFile", err);
            return;
        }
        m_pending.erase(0, size_t(r));
    }
}

void file_io::pause_read() {
    if (m_paused)
        return;
    m_paused = true;
    m_entry.interest &= ~fdl_readable;
    if (m_opened && !m_failed)
        fdl_modify(m_entry);
}

void file_io::resume_read() {
    if (!m_paused)
        return;
    m_paused = false;
    m_entry.interest |= fdl_readable;
    if (m_opened && !m_failed)
        fdl_modify(m_entry);
}

void file_io::close() {
    m_failed = true;
    fdl_remove(m_entry);
    close_self();
}

// Does one round of the loop's work for this socket by hand, waiting for an event. True means only
// that the socket was usable on entry: a timeout returns it too, and so does a failure during
// on_event.
bool file_io::serve_now(int ms) {
    if (!m_opened || m_failed)
        return false;
    busy_scope busy(*this);
    pollfd p{m_fd.get(), short(m_paused ? 0 : POLLIN), 0};
    if (m_entry.interest & fdl_writable)
        p.events |= POLLOUT;
    int n;
    while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    uint32_t bits = 0;
    // A hang-up counts as readable so that recv meets the end of the stream and on_event reports
    // the close.
    if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        bits |= fdl_readable;
    if (n > 0 && (p.revents & (POLLOUT | POLLERR)) != 0)
        bits |= fdl_writable;
    // poll reports hang-ups and errors unasked; the mask keeps a paused socket from being read.
    bits &= m_entry.interest;
    if (bits != 0) {
        fdl_lock(0);
        on_event(m_entry, bits);
        fdl_unlock(0);
    }
    return true;
}

void file_io::on_event(fdl_entry&, uint32_t bits) {
    busy_scope busy(*this);
    if (m_failed)
        return;
    if (bits & fdl_writable) {
        const bool was_pending = !m_pending.empty();
        flush_pending();
        if (m_failed)
            return;
        if (m_pending.empty()) {
            m_entry.interest &= ~fdl_writable;
            fdl_modify(m_entry);
            if ((was_pending || m_ready_owed) && m_upper) {
                m_ready_owed = false;
                m_upper->on_ready();
            }
        }
    }
    if (bits & fdl_readable) {
        while (!m_failed && !m_paused) {
            bytes buf(read_block, '\0');
            ssize_t r = ::recv(m_fd.get(), buf.data(), buf.size(), 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (r == 0 || (r < 0 && peer_gone(errno))) {
                fail(nullptr, 0);
                break;
            }
            if (r < 0) {
                const int err = errno;
                log_printf("file_io: read failed, %d\n", err);
                fail("ReadFile", err);
                break;
            }
            buf.resize(size_t(r));
            if (m_upper)
                m_upper->on_read(buf);
        }
    }
}

} // namespace tv
