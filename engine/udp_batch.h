// Batched sending and receiving on the shared UDP socket: one system call for many datagrams.
#pragma once

#include "foundation/log_throttle.h"
#include "engine/os/datagram_os.h"
#include "engine/os/udp_os.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tv {

class crypto_pool;

// The datagrams loop 1 sends during one round of work (the frames of one adapter read round, one
// flush of the send queue), copied into preallocated slots and sent in order with one system call
// when the round ends or the slots are full; runs of equal-sized datagrams to one address go as one
// segmented message. Outside a round a datagram goes out at once, so no datagram ever waits for a
// later event. A datagram the kernel refuses is dropped with a rate-limited log line, never
// silently. Owned by the tunnels; loop 1 only.
class udp_send_batch {
public:
    static constexpr unsigned capacity = 64;   // datagrams per system call
    static constexpr size_t slot_bytes = 2048; // a larger datagram is sent on its own
    // The system call; tests wrap the real one to make the kernel take fewer or fail.
    using send_many_fn = int (*)(int fd, const udp_os_dgram* d, unsigned n, bool gso, int& err);

    explicit udp_send_batch(send_many_fn fn = udp_os_send_many);

    // Whether runs are sent as segmented messages: on until the kernel refuses it with EIO.
    bool segmenting() const { return m_gso.load(std::memory_order_relaxed); }
    // With a pool, a batch is sent by a crypto worker when one is awake to take it (the pool's job
    // beside its batches), while loop 1 goes on and fills the second set of slots; the next batch,
    // or a datagram sent at once, waits for it first, and so does any thread that takes loop 1's
    // lock (the tunnels settle the pool then). Set before use.
    void set_pool(crypto_pool* pool);
    udp_send_batch(const udp_send_batch&) = delete;
    udp_send_batch& operator=(const udp_send_batch&) = delete;

    // Rounds nest; the end of the outermost one sends what is held.
    void begin_round() { ++m_depth; }
    void end_round();
    bool in_round() const { return m_depth > 0; }

    // One datagram to addr:port (host order) on the socket fd: held while a round runs, else sent.
    void send(int fd, uint32_t addr, uint16_t port, std::string_view data);
    // Sends what is held, in order.
    void flush();

    // A datagram written in place: reserve gives the next slot (null outside a round, or when n
    // is larger than a slot), the caller writes up to n bytes into it, and commit holds the first
    // len of them like send() would. The slot's number is held() before the commit.
    char* reserve(int fd, size_t n);
    void commit(uint32_t addr, uint16_t port, size_t len);
    // Called before held datagrams are sent, while they may still change; a datagram it cancels
    // (by its slot number) is left out.
    using before_send_fn = void (*)(void* ctx);
    void set_before_send(before_send_fn fn, void* ctx) {
        m_before_send = fn;
        m_before_ctx = ctx;
    }
    void cancel(unsigned slot) { m_msgs[m_cur][slot].len = 0; }

    unsigned held() const { return m_count; }
    // Totals since construction: datagrams the kernel took, datagrams dropped, system calls made.
    uint64_t sent() const { return m_sent.load(std::memory_order_relaxed); }
    uint64_t dropped() const { return m_dropped.load(std::memory_order_relaxed); }
    uint64_t calls() const { return m_calls.load(std::memory_order_relaxed); }

private:
    // Sends d[0..n) on fd in order; what the kernel will not take is dropped and logged.
    void send_now(int fd, const udp_os_dgram* d, unsigned n);
    void drop(unsigned n, int err, uint32_t addr);
    // Waits for the batch a worker sends (none without a pool).
    void settle();
    static void send_handed(void* self);
    char* slot(unsigned i) const { return m_slots[m_cur].get() + size_t(i) * slot_bytes; }

    send_many_fn m_fn;
    crypto_pool* m_pool = nullptr;
    // Two sets of slots with a pool (one being filled, one a worker may be sending), else one.
    std::unique_ptr<char[]> m_slots[2]; // capacity * slot_bytes each
    udp_os_dgram m_msgs[2][capacity];
    unsigned m_cur = 0;
    unsigned m_count = 0;
    int m_fd = -1;
    int m_depth = 0;
    std::atomic<bool> m_gso{true};
    int m_reserved_fd = -1;
    before_send_fn m_before_send = nullptr;
    void* m_before_ctx = nullptr;
    // The batch handed to a worker.
    int m_handed_fd = -1;
    unsigned m_handed_set = 0, m_handed_count = 0;
    std::atomic<uint64_t> m_sent{0}, m_dropped{0}, m_calls{0};
    log_throttle m_log; // send_now's (one batch is sent at a time)
};

// Receive buffers of the shared UDP socket's reader: up to `capacity` datagrams per system call,
// each slot large enough for any UDP datagram. Owned by the tunnels; loop 1 only.
class udp_recv_batch {
public:
    static constexpr unsigned capacity = 32;
    static constexpr size_t slot_bytes = 65536;

    udp_recv_batch() = default;
    udp_recv_batch(const udp_recv_batch&) = delete;
    udp_recv_batch& operator=(const udp_recv_batch&) = delete;

    // Reads what is waiting, at most `capacity` reads. Returns how many, -1 when nothing is
    // waiting, or -2 on a failure (err set). The datagrams stay valid until the next read.
    int read(int fd, int& err);
    // Read i as it came: one datagram, or on a socket with joined reads (datagram_os_join_reads)
    // a run of datagrams of one sender, each seg(i) bytes long but the last, which may be shorter.
    std::string_view data(unsigned i) const { return {m_slots[i].buf, m_slots[i].len}; }
    size_t seg(unsigned i) const { return m_slots[i].seg; }
    // The same bytes, to be opened in place.
    uint8_t* bytes_of(unsigned i) { return reinterpret_cast<uint8_t*>(m_slots[i].buf); }
    // Calls f(bytes, len) for each datagram of read i, in order.
    template <class F> void each_datagram(unsigned i, F&& f) {
        uint8_t* b = bytes_of(i);
        const size_t len = m_slots[i].len;
        const size_t step = m_slots[i].seg ? m_slots[i].seg : (len ? len : 1);
        if (len == 0) {
            f(b, size_t(0));
            return;
        }
        for (size_t off = 0; off < len; off += step)
            f(b + off, len - off < step ? len - off : step);
    }
    uint32_t addr(unsigned i) const { return m_slots[i].addr; }
    uint16_t port(unsigned i) const { return m_slots[i].port; }

private:
    // capacity * slot_bytes, made by the first read (a tunnels object that never reads a socket
    // never maps it) and untouched until the kernel writes it.
    std::unique_ptr<char[]> m_buf;
    datagram_os_slot m_slots[capacity];
};

} // namespace tv
