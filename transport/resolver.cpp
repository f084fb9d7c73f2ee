// Host-name look-ups on their own threads, completed on loop 0.
#include "transport/resolver.h"

#include <system_error>
#include <thread>

#include "foundation/fdl.h"
#include "foundation/log.h"

namespace tv {

struct resolver::request {
    std::string host;
    resolve_cb* cb = nullptr;
    std::weak_ptr<resolver::slot> owner;
    // Written by the look-up thread before it posts; read on loop 0 after.
    int32_t error = 0;
    std::vector<uint32_t> addresses;
};

namespace {

// Loop 0: deliver the result if the request is still its owner's current one.
void complete(const std::shared_ptr<resolver::request>& req) {
    auto owner = req->owner.lock();
    if (!owner || owner->current != req)
        return;
    owner->current.reset();
    req->cb->on_resolved(req->error, int32_t(req->addresses.size()), req->addresses.data());
}

} // namespace

resolver::~resolver() { m_slot->current.reset(); }

void resolver::resolve_async(const char* host, resolve_cb* cb) {
    if (!host) {
        m_slot->current.reset();
        return;
    }
    auto req = std::make_shared<request>();
    req->host = host;
    req->cb = cb;
    req->owner = m_slot;
    m_slot->current = req;
    const resolve_lookup_fn lookup = m_lookup;
    try {
        std::thread([req, lookup] {
            std::vector<uint32_t> all;
            req->error = lookup(req->host, all);
            if (req->error == 0) {
                for (uint32_t a : all) {
                    if (req->addresses.size() == resolve_max_addresses)
                        break;
                    if (a != 0) // 0.0.0.0 is never a usable answer
                        req->addresses.push_back(a);
                }
            }
            fdl_post(0, [req] { complete(req); });
        }).detach();
    } catch (const std::system_error& e) {
        // No thread to be had (the process is at its limit, for instance with many look-ups
        // still waiting for servers that do not answer): the look-up fails like one that ran.
        log_printf("res: cannot start a look-up thread: %s\n", e.what());
        req->error = resolve_error_again();
        fdl_post(0, [req] { complete(req); });
    }
}

void resolve_async(const char* host, resolve_cb* cb) {
    static resolver* session_resolver = new resolver(); // never destroyed: threads may outlive exit
    session_resolver->resolve_async(host, cb);
}

} // namespace tv
