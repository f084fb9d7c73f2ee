// Drives the service's readers of the link's messages (hello, sync, requests, key request and
// configuration record B) over arbitrary bytes: the input is one message without its length word.
#include "foundation/config.h"
#include "shell/rpc_message.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    if (size == 0 || size > rpc::max_message)
        return 0;
    bytes msg = rpc::frame(std::string_view(reinterpret_cast<const char*>(data), size));
    uint8_t opcode = data[0];
    try {
        if (opcode == rpc::op_hello) {
            auto h = rpc::decode<rpc::hello>(msg);
            if (!(rpc::decode<rpc::hello>(rpc::encode(h)) == h))
                __builtin_trap();
        } else if (opcode == rpc::op_sync) {
            rpc::decode<rpc::sync_request>(msg);
        } else if (opcode == rpc::op_peer_keys) {
            rpc::decode<rpc::key_request>(msg);
        } else if (opcode == rpc::op_config) {
            config c;
            rpc::apply_config_b(msg, c, rpc::sender_rights::user);
            // What was applied can be sent again and applied again.
            config d;
            rpc::apply_config_b(rpc::encode_config_b(c), d, rpc::sender_rights::owner);
        } else if (rpc::is_request(opcode)) {
            rpc::request q = rpc::decode_request(msg);
            // A request reads back as itself (34 carries nothing it keeps).
            if (!(rpc::decode_request(rpc::encode_request(q)) == q))
                __builtin_trap();
        }
    } catch (const parser::err&) {
    }
    return 0;
}
