// The device tap: reads frames of the virtual adapter on loop 1, answers ARP and DHCP, routes
// packets to peers, and runs the lease thread that keeps the system's address in step with the
// engine's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter_tool.h"
#include "engine/dhcp.h"
#include "foundation/log_throttle.h"
#include "engine/tap.h"
#include "engine/tap_frame.h"
#include "engine/tap_offload.h"
#include "engine/tcp_coalesce.h"
#include "foundation/fdl.h"

namespace tv {

// The operating-system side of the adapter device: the real one over a marked TAP interface
// (os/tap_port.cpp), fakes in tests. Used by the device tap only.
class tap_port {
public:
    enum read_status { got_frame, nothing_more, fatal, failed };
    virtual ~tap_port() = default;
    // Tries the units in turn (logging each failure); true when one opened.
    virtual bool open() = 0;
    // Why the last open failed ("" when it did not, or nobody knows).
    virtual std::string open_error() const { return {}; }
    virtual void close() = 0;
    virtual int fd() const = 0;
    virtual std::string name() const = 0;
    // Each returns the result and sets err to the error number of a failure.
    virtual bool read_mac(uint8_t mac[6], int& err) = 0;
    virtual int set_carrier(bool connected, int& err) = 0;
    virtual int set_queue(uint32_t frames, int& err) = 0;
    // Reads one whole frame into buf; got = its size (cut to cap).
    virtual read_status read(uint8_t* buf, size_t cap, size_t& got, int& err) = 0;
    // True when the open device hands over large segments and partial checksums (read_offloaded).
    virtual bool offloads() const { return false; }
    // Reads one frame as the system hands it over with offloads on, with what its header says.
    virtual read_status read_offloaded(uint8_t* buf, size_t cap, size_t& got, offload_hdr& h,
                                       int& err) {
        h = {};
        return read(buf, cap, got, err);
    }
    // Writes one frame made of a link header and a body.
    virtual void write(const uint8_t* hdr, size_t hn, const uint8_t* body, size_t bn) = 0;
    // True when the open device takes joined TCP frames (write_run).
    virtual bool takes_runs() const { return false; }
    // Writes one joined frame (link header included); false when the system refused it.
    virtual bool write_run(const uint8_t*, size_t, const tcp4_run&) { return false; }
};

// Stand-in for the system's DHCP client: makes the system take (renew) or drop (release) the
// address on the adapter's interface. Called on the lease thread; false on failure (retried while
// due). A DHCP client of the system's own on the interface is left to take the address itself
// until the lease thread's deadline.
class tap_addr_agent {
public:
    virtual ~tap_addr_agent() = default;
    // Prepares for the interface (opened in the calling thread's network namespace).
    virtual bool attach(const std::string& ifname) = 0;
    virtual bool release() = 0;
    virtual bool renew(uint32_t own, uint32_t prefix) = 0;
};

// The lease thread's rhythm, in milliseconds.
struct lease_timing {
    uint32_t grace_ms = 16000; // a DHCP client seen on the interface has this long after open
    uint32_t idle_ms = 1500;   // sleep when nothing is due
    uint32_t busy_ms = 250;    // sleep after a release or renew
};

// Settings the read path consults for every frame; owned by the caller, updated from any thread.
struct tap_options {
    std::atomic<bool> routed_tunneling{false};
    std::atomic<bool> log_traffic{false};
};
// The options used by new_device_tap.
tap_options& tap_process_options();

// What a device tap is made of; new_device_tap fills it with the real parts.
struct device_tap_parts {
    std::unique_ptr<tap_port> port;
    std::unique_ptr<tap_addr_agent> agent;
    std::unique_ptr<adapter_tool> tool;
    tap_options* options = nullptr;
    lease_timing timing;
};

std::unique_ptr<tap_port> new_os_tap_port();
std::unique_ptr<tap_addr_agent> new_os_addr_agent();

// The tap over the adapter device. Created and destroyed on loop 0's thread; reads, the read
// filter, ARP and DHCP run on loop 1; the lease thread shares the addresses under the tap mutex;
// on_tap_ready and on_tap_fatal are posted to loop 0.
class device_tap : public tap, private fdl_handler, private frame_sink, private segment_sink {
public:
    // lock: the tables' lock (the session's), which outlives the tap.
    device_tap(tap_cb* cb, tap_lock& lock, device_tap_parts parts);
    ~device_tap() override;

    bool enable() override;
    bool disable() override;
    bool open() override;
    std::string last_error() const override { return m_error; }
    void close() override;
    bool is_ready() override;
    void set_mode(uint32_t mode) override;
    void set_address(uint32_t own, uint32_t server, uint32_t prefix) override;
    void add_l3_peer(uint32_t addr, peer* value) override;
    void remove_l3_peers(uint32_t addr) override;
    void write_ip4(uint8_t link, const uint8_t* pkt, size_t len, bool tcp_sum_ok) override;
    void write_ipx(uint8_t link, const uint8_t* pkt, size_t len) override;
    void begin_writes() override;
    void end_writes() override;
    void set_write_pool(crypto_pool* pool) override;
    bool address_ready() override;
    void set_media_connected(bool connected) override;
    void openup() override;
    void peer_mac(const uint8_t addr[4], uint8_t out[6]) override;
    void queue_size(uint32_t frames) override;
    bool bind_protocols(bool bind) override;
    void set_l3_attr(uint32_t dst, uint32_t gw) override;

    // The read filter for one frame (loop 1); public for tests that feed frames directly.
    void on_frame(uint8_t* f, size_t n);
    // Mask and directed broadcast in force (host order).
    uint32_t mask();
    uint32_t broadcast();
    const uint8_t* adapter_mac() const { return m_mac; }

    static constexpr uint8_t fallback_mac[6] = {0x7a, 0x79, 0x79, 0x00, 0x00, 0x01};
    static constexpr size_t read_buffer_bytes = 8192;
    // A read with offloads takes a whole large segment: headers and up to 64 KiB of IP packet.
    static constexpr size_t offload_buffer_bytes = 65536 + 1024;
    static constexpr int reads_per_round = 16;
    static constexpr size_t frames_per_round = 64;

    // Frames read with offloads: large ones cut, the segments made of them, frames dropped as
    // unfit. Written on loop 1, read anywhere.
    struct offload_counts {
        std::atomic<uint64_t> cut{0}, segments{0}, dropped{0};
    };
    const offload_counts& offload_stats() const { return m_offload_stats; }

private:
    void on_event(fdl_entry& e, uint32_t bits) override;
    void post_ready();
    void post_fatal();
    // Looks a key up in the peer table, then in the route table and its gateway in the peer table.
    bool route_lookup(uint32_t key, peer*& out);
    void handle_arp(frame_class& c, size_t n);
    void handle_dhcp(frame_class& c);
    void route_ipx(frame_class& c, bool log_traffic);
    void route_ip4(frame_class& c, bool tun, bool routed, bool log_traffic);
    void lease_main();
    // Under the tap mutex, after the own or the held address changed.
    void note_ready();
    void stop_lease();
    // frame_sink: where the frames of write_ip4 go once the coalescer is done with them.
    void put_frame(const uint8_t* hdr, size_t hn, const uint8_t* body, size_t bn) override;
    void put_run(const uint8_t* frame, size_t n, const tcp4_run& run) override;
    // Waits for the joined frame a worker writes, if any (loop 1, tap lock held); a refusal it
    // met ends the joining.
    void settle_write();
    // Any thread: returns when no worker writes a joined frame any more.
    void wait_handed();
    static void write_handed(void* self);
    // Hands the gathered frames over on their own (loop 1, tap lock held).
    void hand_list();
    // segment_sink: the frames cut from one read with offloads go to the read filter.
    void put_segment(uint8_t* f, size_t n) override { on_frame(f, n); }
    // One frame read with offloads: cut if it is large, then each part through the read filter.
    // Returns the number of frames handed on. A large frame only with the tap lock held.
    size_t on_offloaded(const offload_hdr& h, size_t got);

    tap_cb* m_cb;
    device_tap_parts m_parts;
    std::shared_ptr<std::atomic<bool>> m_alive; // posted callbacks run only while the tap lives

    // The tap lock (not owned): guards the peer and route tables and the write round below.
    tap_lock& m_lock;
    std::map<uint32_t, peer*> m_peers;     // peer address -> peer
    std::map<uint32_t, uint32_t> m_routes; // destination -> gateway

    // The tap mutex: addresses shared with the lease thread, and its running flag.
    std::mutex m_mutex;
    std::condition_variable m_lease_cv;
    dhcp_state m_dhcp;
    uint32_t m_prefix = 32;
    // The own address (high half) and the directed broadcast (low half) as set_address last set
    // them: read for every packet, without the tap mutex, and together, so that a packet never
    // sees one address's broadcast with another's own address.
    std::atomic<uint64_t> m_own_bcast{0xffffffff};
    uint32_t m_acks = 0;        // DHCP acknowledgements since open
    bool m_client_seen = false; // a DHCP client has asked on the interface since open
    bool m_lease_wake = false;  // the address changed: the lease thread looks at once
    bool m_lease_running = false;
    // The system holds the own address (kept by note_ready): read for every packet, without the
    // tap mutex.
    std::atomic<bool> m_address_held{false};
    std::thread m_lease;

    std::atomic<bool> m_tap_mode{false}; // false = TUN
    std::atomic<bool> m_open{false};
    std::string m_error; // why the last enable or open failed (loop 0)
    uint8_t m_mac[6] = {};
    fdl_entry m_entry;
    uint8_t m_buf[read_buffer_bytes];
    // While the open device offloads, reads go to this buffer (made at the first such open),
    // and the segments cut from them are built in it, none longer than m_buf.
    bool m_offloads = false;
    std::unique_ptr<uint8_t[]> m_offload_buf;
    offload_counts m_offload_stats;

    // Under the tap lock (loop 1): the write round's depth and its held run of TCP segments; runs
    // are joined only when the open device takes them.
    int m_write_depth = 0;
    bool m_join = false;
    std::unique_ptr<tcp4_coalescer> m_coalescer;
    // A joined frame a worker of m_write_pool writes while loop 1 goes on: the coalescer holds
    // the next run in its other buffer meanwhile. Every other write waits for it first, and
    // close() waits for it before the descriptor goes.
    crypto_pool* m_write_pool = nullptr;
    std::atomic<bool> m_writing{false};
    std::atomic<unsigned> m_write_refused{0}; // segments of a refused frame
    const uint8_t* m_handed_frame = nullptr;  // null: the job writes a list alone
    size_t m_handed_bytes = 0;
    tcp4_run m_handed_run;
    // Frames written one by one during a round while jobs are being handed over (on a sending
    // side, the peer's acknowledgements): copied into a list and handed over together, in front
    // of the joined frame that follows them, or when the round ends. Two lists in turn, like the
    // coalescer's buffers: the one handed over stays untouched until the next job is handed.
    struct frame_list {
        static constexpr unsigned max_frames = 64;
        static constexpr size_t max_bytes = 64 * 1024;
        std::unique_ptr<uint8_t[]> buf; // made at first use
        uint32_t end[max_frames];       // where each frame ends in buf
        unsigned n = 0;
        size_t used() const { return n ? end[n - 1] : 0; }
    };
    frame_list m_lists[2];
    unsigned m_list = 0;                       // the list being gathered
    const frame_list* m_handed_list = nullptr; // written first by the job handed over
    void write_list(const frame_list& l);

    // Lines of the read path that any program writing to the adapter can cause per frame.
    log_throttle m_log_broken, m_log_oversize, m_log_read_failed, m_log_offload;
};

} // namespace tv
