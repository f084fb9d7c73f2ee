// The engine's record of one network, and the system message record.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <set>

namespace tv {

// Network bits and rights read by the engine.
constexpr uint32_t netbit_encrypted = 0x08;      // encryption is on in the network
constexpr uint32_t netbit_transient = 0x4000;    // never kept in the record
constexpr uint32_t perm_online_allowed = 0x4;    // the user may go online in it
constexpr uint32_t perm_answer_requests = 0x200; // the user may answer join requests

// One network the user belongs to. Owned by the session's network map (membership); written on
// loop 0, read by the user interface through session_api and by the packet path's refresh.
class network {
public:
    explicit network(bytes n) : name(std::move(n)) {}

    bytes name;
    uint8_t online = 0;  // the user is online in it
    uint8_t leaving = 0; // set just before it is removed
    uint32_t owner = 0xFFFFFFFFu;
    std::set<uint32_t> members;
    std::set<uint32_t> online_members;
    std::set<uint32_t> banned;   // list 137
    std::set<uint32_t> requests; // peers waiting for approval
    std::set<uint32_t> admins;
    uint32_t bits = 0;
    uint32_t perm = 0;
    uint32_t admin_perm = 0;  // value 136: the rights granted to administrators
    uint32_t capacity = 0;    // 0 = the default applies
    uint8_t welcome_flag = 0; // the u8 beside text 139
    bytes welcome;            // text 139
    uint32_t announcement_word = 0;
    bytes announcement; // message 140
    uint32_t ui_word = 0;

    bool is_online_member(uint32_t id) const { return online_members.count(id) != 0; }
};

// A system message from the server, as the listener receives it.
struct sys_message {
    uint32_t time = 0; // seconds since 1970, local clock at receipt
    uint8_t kind = 0;
    uint8_t flag = 0;
    bytes text1, text2;
    uint32_t value1 = 0, value2 = 0;
};

} // namespace tv
