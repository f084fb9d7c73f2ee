// Feeds sequences of network, leave and presence messages to the peer and network tables, and
// checks after each that the tables still agree with each other.
#include "engine/membership.h"
#include "foundation/log.h"
#include "fuzz/records.h"
#include "tests/support/membership_fakes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Every peer record is in a network that exists and lists it, or is a ghost.
void check(tv::membership& m) {
    for (const auto& [id, p] : m.peers()) {
        if (p->networks.empty() && p->state != tv::ps_ghost)
            std::abort();
        for (const tv::bytes& name : p->networks) {
            tv::network* n = m.find_network(name);
            if (!n || !n->members.count(id))
                std::abort();
        }
    }
}

} // namespace

// Input: records of [selector u8][length u8][body]; the selector picks the handler.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::log_set_file("");
    tv::test::fake_member_host host;
    host.cfg.id = 100;
    host.cfg.online_nets = {"home"};
    tv::membership m(host);
    tv::fuzz::for_each_record(data, size, [&](uint8_t sel, const std::string& body) {
        tv::msg_reader r(body);
        try {
            switch (sel % 6) {
            case 0:
                m.on_network(r);
                break;
            case 1:
                m.on_leave(r);
                break;
            case 2:
                m.on_status(r);
                break;
            case 3:
                if (body.size() >= 4) {
                    uint32_t id = tv::get_u32(r);
                    if (tv::peer* p = m.find_peer(id))
                        m.make_ghost(*p);
                    m.resolve_ghost(id);
                }
                break;
            case 4:
                host.link = !host.link;
                break;
            default:
                m.purge_network(body);
                break;
            }
        } catch (const tv::parser::err&) {
        }
        check(m);
    });
    m.clear_all();
    if (!m.peers().empty() || !m.networks().empty())
        std::abort();
    return 0;
}
