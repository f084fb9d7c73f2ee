// Drives the user interface's readers of the link's messages (replies, notifications, records and
// configuration record A) over arbitrary bytes: the input is one message without its length word.
#include "foundation/config.h"
#include "shell/rpc_message.h"

#include <cstddef>
#include <cstdint>

namespace {

// A message read from the bytes writes out as a message that reads back as the same message. (The
// bytes may differ: a count may come in more groups than it needs.)
template <class M> void round_trip(std::string_view msg) {
    M m = tv::rpc::decode<M>(msg);
    if (!(tv::rpc::decode<M>(tv::rpc::encode(m)) == m))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    if (size == 0 || size > rpc::max_message)
        return 0;
    bytes msg = rpc::frame(std::string_view(reinterpret_cast<const char*>(data), size));
    uint8_t opcode = data[0];
    try {
        switch (opcode) {
        case rpc::op_hello:
            round_trip<rpc::hello_reply>(msg);
            break;
        case rpc::op_sync:
            round_trip<rpc::sync_reply>(msg);
            break;
        case rpc::op_peer_keys:
            round_trip<rpc::peer_keys>(msg);
            break;
        case rpc::op_config: {
            config c;
            rpc::decode_config_a(msg, c);
            bytes again = rpc::encode_config_a(c);
            config d;
            rpc::decode_config_a(again, d);
            if (rpc::encode_config_a(d) != again)
                __builtin_trap();
            break;
        }
        case rpc::op_state:
            round_trip<rpc::status_record>(msg);
            break;
        case rpc::op_peer:
            round_trip<rpc::peer_record>(msg);
            break;
        case rpc::op_network:
            round_trip<rpc::network_record>(msg);
            break;
        case rpc::op_server_message:
            round_trip<rpc::server_message_record>(msg);
            break;
        case rpc::op_peer_infos:
            round_trip<rpc::all_peer_infos>(msg);
            break;
        default:
            if (rpc::is_notice(opcode)) {
                rpc::notice n = rpc::decode_notice(msg);
                if (!(rpc::decode_notice(rpc::encode_notice(n)) == n))
                    __builtin_trap();
            }
            break;
        }
    } catch (const parser::err&) {
    }
    return 0;
}
