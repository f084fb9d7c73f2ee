// Drives the user interface's readers of the link's messages (replies, notifications, records and
// configuration record A) over arbitrary bytes: the input is one message without its length word.
#include "foundation/config.h"
#include "shell/rpc_message.h"

#include <cstddef>
#include <cstdint>

namespace {

// A record read from the message writes back as the message itself, or as its start where the
// record admits bytes after its last field.
void same_or_prefix(const tv::bytes& again, const tv::bytes& msg, bool prefix_allowed) {
    if (again == msg)
        return;
    if (!prefix_allowed || again.size() > msg.size() ||
        again.compare(4, again.size() - 4, msg, 4, again.size() - 4) != 0)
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
            same_or_prefix(rpc::encode_status(rpc::decode_status(msg)), msg, false);
            break;
        case rpc::op_peer:
            same_or_prefix(rpc::encode_peer(rpc::decode_peer(msg)), msg, true);
            break;
        case rpc::op_network:
            same_or_prefix(rpc::encode_network(rpc::decode_network(msg)), msg, true);
            break;
        case rpc::op_server_message:
            same_or_prefix(rpc::encode_server_message(rpc::decode_server_message(msg)), msg, false);
            break;
        case rpc::op_peer_infos:
            rpc::decode_peer_infos(msg);
            break;
        default:
            if (rpc::is_notice(opcode))
                same_or_prefix(rpc::encode_notice(rpc::decode_notice(msg)), msg, false);
            break;
        }
    } catch (const parser::err&) {
    }
    return 0;
}
