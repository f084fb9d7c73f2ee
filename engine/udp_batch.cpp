// Batched sending and receiving on the shared UDP socket.
#include "engine/udp_batch.h"

#include "engine/crypto_pool.h"

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <cerrno>
#include <cstring>

namespace tv {

namespace {
// A system call interrupted this many times in a row gives up on the rest of the batch.
constexpr int max_interrupts = 4;

// The socket's or the device's queue is full: nothing more goes out now.
bool queue_full(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }
} // namespace

udp_send_batch::udp_send_batch(send_many_fn fn) : m_fn(fn) {
    m_slots[0].reset(new char[size_t(capacity) * slot_bytes]);
}

void udp_send_batch::set_pool(crypto_pool* pool) {
    m_pool = pool;
    if (m_pool && !m_slots[1])
        m_slots[1].reset(new char[size_t(capacity) * slot_bytes]);
}

void udp_send_batch::end_round() {
    if (m_depth > 0 && --m_depth == 0)
        flush();
}

void udp_send_batch::settle() {
    if (m_pool)
        m_pool->settle(crypto_pool::aside_udp);
}

void udp_send_batch::send_handed(void* self) {
    auto* me = static_cast<udp_send_batch*>(self);
    me->send_now(me->m_handed_fd, me->m_msgs[me->m_handed_set], me->m_handed_count);
}

void udp_send_batch::send(int fd, uint32_t addr, uint16_t port, std::string_view data) {
    // A datagram to another socket, or one too large for a slot, goes after the held ones so that
    // the order of sending stays the order of the calls.
    if (m_count > 0 && (fd != m_fd || data.size() > slot_bytes))
        flush();
    if (m_depth == 0 || data.size() > slot_bytes) {
        settle(); // after the batch a worker sends
        udp_os_dgram d{data.data(), uint32_t(data.size()), addr, port};
        send_now(fd, &d, 1);
        return;
    }
    char* s = slot(m_count);
    std::memcpy(s, data.data(), data.size());
    m_msgs[m_cur][m_count] = udp_os_dgram{s, uint32_t(data.size()), addr, port};
    m_fd = fd;
    if (++m_count == capacity)
        flush();
}

char* udp_send_batch::reserve(int fd, size_t n) {
    if (m_depth == 0 || n > slot_bytes)
        return nullptr;
    if (m_count > 0 && fd != m_fd)
        flush();
    m_reserved_fd = fd;
    return slot(m_count);
}

void udp_send_batch::commit(uint32_t addr, uint16_t port, size_t len) {
    m_msgs[m_cur][m_count] = udp_os_dgram{slot(m_count), uint32_t(len), addr, port};
    m_fd = m_reserved_fd;
    if (++m_count == capacity)
        flush();
}

void udp_send_batch::flush() {
    if (m_count == 0)
        return;
    if (m_before_send) {
        m_before_send(m_before_ctx);
        // Leave out what was cancelled, keeping the order of the rest.
        udp_os_dgram* msgs = m_msgs[m_cur];
        unsigned k = 0;
        for (unsigned i = 0; i < m_count; ++i)
            if (msgs[i].len != 0)
                msgs[k++] = msgs[i];
        m_dropped.fetch_add(m_count - k, std::memory_order_relaxed);
        m_count = k;
        if (m_count == 0)
            return;
    }
    unsigned n = m_count;
    m_count = 0;
    if (!m_pool) {
        send_now(m_fd, m_msgs[0], n);
        return;
    }
    // A worker may send it while the round fills the other set; aside() first waits for the
    // batch before, which used the other set.
    m_pool->settle(crypto_pool::aside_udp);
    m_handed_fd = m_fd;
    m_handed_set = m_cur;
    m_handed_count = n;
    m_cur ^= 1;
    m_pool->aside(&send_handed, this, crypto_pool::aside_udp);
}

void udp_send_batch::send_now(int fd, const udp_os_dgram* d, unsigned n) {
    unsigned i = 0;
    int interrupts = 0;
    while (i < n) {
        int err = 0;
        const bool gso = m_gso.load(std::memory_order_relaxed);
        int k = m_fn(fd, d + i, n - i, gso, err);
        m_calls.fetch_add(1, std::memory_order_relaxed);
        if (k < 0 && gso && !queue_full(err) && err != EINTR) {
            // The kernel may refuse to cut a run into datagrams (a path that needs IP fragments,
            // a device without checksum offload): the same datagrams go again one by one.
            if (err == EIO) {
                m_gso.store(false, std::memory_order_relaxed);
                log_printf("udp: segmentation offload refused (%d), datagrams go one by one\n",
                           err);
            }
            k = m_fn(fd, d + i, n - i, false, err);
            m_calls.fetch_add(1, std::memory_order_relaxed);
        }
        if (k > 0) {
            // The kernel may take fewer than asked; the rest goes in the next call.
            i += unsigned(k) < n - i ? unsigned(k) : n - i;
            m_sent.fetch_add(uint64_t(k), std::memory_order_relaxed);
            interrupts = 0;
            continue;
        }
        if (k == 0)
            err = EAGAIN;
        if (err == EINTR && ++interrupts < max_interrupts)
            continue;
        if (queue_full(err) || err == EINTR) {
            // The socket's or the device's queue is full: what is left would be refused as well.
            drop(n - i, err, d[i].addr);
            return;
        }
        // A failure of this datagram alone (its destination, its size): the rest still goes.
        drop(1, err, d[i].addr);
        ++i;
    }
}

void udp_send_batch::drop(unsigned n, int err, uint32_t addr) {
    m_dropped.fetch_add(n, std::memory_order_relaxed);
    auto v = m_log.allow(clock_ms());
    if (!v)
        return;
    log_printf("udp: %u datagrams to %s not sent, error %d\n", n, ip_to_str(addr).c_str(), err);
    log_held("udp: ", v.held);
}

int udp_recv_batch::read(int fd, int& err) {
    if (!m_buf) {
        m_buf.reset(new char[size_t(capacity) * slot_bytes]);
        for (unsigned i = 0; i < capacity; ++i) {
            m_slots[i].buf = m_buf.get() + size_t(i) * slot_bytes;
            m_slots[i].cap = slot_bytes;
        }
    }
    return datagram_os_recv_many(fd, m_slots, capacity, err);
}

} // namespace tv
