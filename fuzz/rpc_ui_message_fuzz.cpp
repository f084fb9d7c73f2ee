// Drives the user interface's readers of the link's messages (replies, notifications, records and
// configuration record A) over arbitrary bytes: the input is one message without its length word.
#include "foundation/config.h"
#include "shell/rpc_message.h"

#include <cstddef>
#include <cstdint>

namespace {

// A record read from a message writes out as a message that reads back as the same record. (The
// bytes may differ: a count may come in more groups than it needs.)
template <class Rec, class Enc, class Dec> void round_trip(const Rec& r, Enc enc, Dec dec) {
    if (!(dec(enc(r)) == r))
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
        case rpc::op_sync:
            rpc::decode_status_reply(msg, opcode);
            break;
        case rpc::op_peer_keys:
            rpc::decode_key_reply(msg);
            break;
        case rpc::op_config: {
            config c;
            rpc::decode_config_a(msg, c);
            config d;
            rpc::decode_config_a(rpc::encode_config_a(c), d);
            break;
        }
        case rpc::op_state:
            round_trip(rpc::decode_status(msg), rpc::encode_status, rpc::decode_status);
            break;
        case rpc::op_peer:
            round_trip(rpc::decode_peer(msg), rpc::encode_peer, rpc::decode_peer);
            break;
        case rpc::op_network:
            round_trip(rpc::decode_network(msg), rpc::encode_network, rpc::decode_network);
            break;
        case rpc::op_server_message:
            round_trip(rpc::decode_server_message(msg), rpc::encode_server_message,
                       rpc::decode_server_message);
            break;
        case rpc::op_peer_infos:
            round_trip(rpc::decode_peer_infos(msg), rpc::encode_peer_infos, rpc::decode_peer_infos);
            break;
        default:
            if (rpc::is_notice(opcode))
                round_trip(rpc::decode_notice(msg), rpc::encode_notice, rpc::decode_notice);
            break;
        }
    } catch (const parser::err&) {
    }
    return 0;
}
