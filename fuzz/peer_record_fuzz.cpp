// Feeds peer information, network query answers, relayed payloads, peer resets, netop answers and
// system messages to tables that hold one network with two peers.
#include "engine/membership.h"
#include "foundation/log.h"
#include "fuzz/records.h"
#include "tests/support/membership_fakes.h"

#include <cstddef>
#include <cstdint>

// Input: records of [selector u8][length u8][body]; the selector picks the handler.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tv::log_set_file("");
    tv::test::fake_member_host host;
    host.cfg.id = 100;
    tv::membership m(host);
    tv::test::join_home_with_200_and_300(m);
    m.find_peer(300)->state = tv::ps_direct;
    tv::fuzz::for_each_record(data, size, [&](uint8_t sel, const std::string& body) {
        tv::msg_reader r(body);
        try {
            switch (sel % 7) {
            case 0:
                m.on_peer_info(r);
                break;
            case 1:
                m.on_query_answer(r);
                break;
            case 2:
                m.on_relayed_payload(r);
                break;
            case 3:
                m.on_peer_reset(r);
                break;
            case 4:
                m.on_netop_answer(r);
                break;
            case 5:
                m.on_system_message(r);
                break;
            default:
                if (body.size() >= 4)
                    m.req_public_key(tv::get_u32(r));
                break;
            }
        } catch (const tv::parser::err&) {
        }
    });
    return 0;
}
