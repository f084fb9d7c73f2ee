// UPnP port mapping: finds the Internet gateway with an SSDP search, reads its description and
// asks it to add and delete port mappings over SOAP.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/fd.h"
#include "foundation/fdl.h"
#include "transport/http_client.h"

namespace tv {

// Result codes given to upnp_req::on_done.
constexpr int upnp_ok = 0;
constexpr int upnp_refused = -2;     // the device said no, the search or description failed, reset
constexpr int upnp_http_failed = -3; // the HTTP exchange with the device failed
constexpr int upnp_no_connection = -5;
constexpr int upnp_timed_out = -7; // no result within upnp_request_ms of the submission

constexpr uint64_t upnp_search_ms = 2000;  // answers to a search are awaited this long
constexpr uint64_t upnp_request_ms = 6000; // a request, and the description step, this long
constexpr uint32_t upnp_ttl_default_s = 60;
constexpr uint32_t upnp_ttl_max_s = 86400;

// A caller's request; the caller keeps it alive until on_done or until it is cancelled.
class upnp_req {
public:
    virtual ~upnp_req() = default;
    virtual void on_done(int code) { (void)code; }

    bool add = true; // false: delete
    uint16_t ext_port = 0;
    bool tcp = false;
    uint32_t int_addr = 0; // host order; add only
    uint16_t int_port = 0; // add only
};

// What the session uses of the port-mapping client.
class port_mapper {
public:
    virtual ~port_mapper() = default;
    // Opens the search socket on the interface of local_ip and searches; false when the socket
    // cannot be set up or is already open.
    virtual bool init(uint32_t local_ip) = 0;
    // Deletes the mappings made, waits up to ms for the answers, and closes everything.
    virtual void term(uint32_t ms) = 0;
    // Queues a request (replacing an earlier one of the same object) and sends it once the device
    // is known.
    virtual void submit(upnp_req* req) = 0;
    // Deletes every mapping made.
    virtual void clear() = 0;
    // Forgets the caller of a request: a waiting one is dropped, a sent one reports to nobody.
    virtual void cancel(upnp_req* req) = 0;
};

// The port-mapping client. One per process (upnp_instance); tests make their own. Loop 0 only.
class upnp final : public port_mapper, public fdl_handler, public http_cb {
public:
    enum state_t { idle = 0, searching = 1, describing = 2, ready = 3 };

    upnp();
    ~upnp() override;

    bool init(uint32_t local_ip) override;
    void term(uint32_t ms) override;
    void submit(upnp_req* req) override;
    void clear() override;
    void cancel(upnp_req* req) override;

    void on_event(fdl_entry& entry, uint32_t bits) override;
    void on_response(const http_msg& msg, bool complete) override;
    void on_failure() override;

    // Where the search goes (239.255.255.250:1900 unless a test points it at its own responder).
    void set_search_target(uint32_t ip, uint16_t port);
    // The trace file; empty = no trace. init sets it from UpnpLog and UpnpLogFile when the
    // process has a configuration.
    void set_trace_file(std::string path) { m_trace_file = std::move(path); }

    state_t state() const { return m_state; }
    bool is_open() const { return bool(m_sock); }
    uint16_t search_port() const { return m_bound_port; }
    uint32_t device_ip() const { return m_dev_ip; }
    uint16_t device_port() const { return m_dev_port; }
    const std::string& control_path() const { return m_control; }
    // The clock_ms time until which the device is kept (0: none yet).
    uint64_t device_expiry() const { return m_expiry_ms; }
    int search_socket() const { return m_sock.get(); }
    // The mappings made, (protocol, port), UDP before TCP, then by port.
    const std::set<std::pair<bool, uint16_t>>& mappings() const { return m_mappings; }
    size_t waiting() const { return m_waiting.size(); }
    size_t sent() const { return m_sent.size(); }

private:
    struct pending : http_cb {
        upnp* owner = nullptr;
        upnp_req* req = nullptr; // null once the caller is detached
        http_request* http = nullptr;
        uint16_t ext_port = 0;
        bool tcp = false, add = true;
        uint64_t submitted_ms = 0;
        uint32_t id = 0;
        bytes soap; // the request text, made at submission
        void on_response(const http_msg& msg, bool complete) override;
        void on_failure() override;
    };
    using pending_list = std::list<std::unique_ptr<pending>>;

    void trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void find();
    void on_search_readable();
    void take_answer(std::string_view text, uint32_t from_ip);
    void send_waiting();
    void complete(pending* p, int code);
    void reset();
    void register_search();
    bytes soap_request(const pending& p, const upnp_req& r) const;

    fdl_entry m_timer;
    fdl_entry m_search;
    unique_fd m_sock;
    uint16_t m_bound_port = 0;
    uint32_t m_target_ip;
    uint16_t m_target_port;
    state_t m_state = idle;
    uint64_t m_search_start = 0;
    uint64_t m_describe_start = 0;
    uint32_t m_dev_ip = 0;
    uint16_t m_dev_port = 0;
    std::string m_desc_path;
    std::string m_control;
    uint64_t m_expiry_ms = 0;
    http_request* m_desc = nullptr;
    pending_list m_waiting, m_sent;
    std::set<std::pair<bool, uint16_t>> m_mappings;
    uint32_t m_next_id = 1;
    std::string m_trace_file;
};

// The process-wide client, made on first use.
upnp& upnp_instance();
bool upnp_init(uint32_t local_ip);
void upnp_term(uint32_t ms);
void upnp_submit(upnp_req* req);
void upnp_clear();

// The parts of a search answer the client uses; false (with the reason) when it is unusable.
struct ssdp_answer {
    uint32_t ip = 0;
    uint16_t port = 0;
    std::string_view path;
    uint32_t ttl_s = upnp_ttl_default_s;
};
bool parse_ssdp_answer(std::string_view text, ssdp_answer& out, const char*& why);
// The time to live of a Cache-Control value: max-age=N clamped to 0..upnp_ttl_max_s, else the
// default.
uint32_t ssdp_max_age(std::string_view cache_control);

// The parts of a device description the client uses.
struct upnp_description {
    bool has_base = false;
    uint32_t base_ip = 0;
    uint16_t base_port = 0;
    std::string control; // the control URL's path
};
bool parse_upnp_description(std::string_view body, upnp_description& out, const char*& why);

} // namespace tv
