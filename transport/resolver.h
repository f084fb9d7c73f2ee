// Asynchronous host-name look-up: one thread per request, the result handed to loop 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tv {

// Receives a look-up's result on loop 0. error: the look-up's code (EAI_*, negative) or 0;
// addresses: count IPv4 addresses in host byte order, at most resolve_max_addresses.
class resolve_cb {
public:
    virtual ~resolve_cb() = default;
    virtual void on_resolved(int32_t error, int32_t count, const uint32_t* addresses) = 0;
};

constexpr size_t resolve_max_addresses = 128;

// The blocking look-up a request's thread runs: every IPv4 address of the host in the order the
// system gives them (host byte order), or an error code.
using resolve_lookup_fn = int32_t (*)(const std::string& host, std::vector<uint32_t>& out);
int32_t system_lookup(const std::string& host, std::vector<uint32_t>& out);
// The code of a look-up that could not run for now (EAI_AGAIN).
int32_t resolve_error_again();

// One owner's look-ups (the session has one, another user such as the web proxy its own). Only
// the newest request is current: an older one runs to its end on its thread, but its result is
// thrown away. Results reach the callback through fdl_post on loop 0; every call, and the
// destructor, happen on loop 0's thread.
class resolver {
public:
    explicit resolver(resolve_lookup_fn lookup = system_lookup) : m_lookup(lookup) {}
    ~resolver();
    resolver(const resolver&) = delete;
    resolver& operator=(const resolver&) = delete;

    // Starts a look-up of host whose result goes to cb, superseding any earlier one. A null host
    // only cancels: no callback follows for any earlier request. cb must outlive the request or
    // be cancelled first.
    void resolve_async(const char* host, resolve_cb* cb);
    bool busy() const { return m_slot->current != nullptr; }

    struct request;
    struct slot {
        std::shared_ptr<request> current;
    };

private:
    resolve_lookup_fn m_lookup;
    std::shared_ptr<slot> m_slot = std::make_shared<slot>();
};

// The process-wide resolver used by the session.
void resolve_async(const char* host, resolve_cb* cb);

} // namespace tv
