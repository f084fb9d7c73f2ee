// Network TLVs and id lists of the server protocol, and the builders of network and profile
// changes.
#pragma once

#include "engine/session_api.h"
#include "foundation/bytes.h"

#include <cstdint>
#include <set>
#include <vector>

namespace tv {

// Network TLV tags (message 16 from the server, message 7 to it).
namespace ntlv {
constexpr uint8_t owner = 1, members = 131, online = 132, bits = 133, perm = 134, admins = 135,
                  admin_perm = 136, banned = 137, password = 138, welcome = 139, announcement = 140,
                  requests = 141;
} // namespace ntlv

// Own- and peer-information tags (messages 22 and 29).
namespace itag {
constexpr uint8_t public_key = 64, nickname = 65, bits = 66, bits_mask = 67, status = 68,
                  account_password = 144;
} // namespace itag

// Operation bytes of an id list. Answers to join requests use 0x21 ("!") to approve and 0x20 (" ")
// to reject.
constexpr uint8_t list_replace = 0x00, list_add = 0x10, list_add_alt = 0x11, list_remove = 0x20,
                  list_remove_ghost = 0x21;
constexpr uint8_t request_approve = '!', request_reject = ' ';

// An id list as it travels: u8 op, count, that many u32 ids.
struct id_list {
    uint8_t op = 0;
    std::vector<uint32_t> ids;
};
// Throws parser::err when the bytes run short (the ids are read one by one, so a huge count in a
// short message costs nothing).
id_list get_id_list(msg_reader& r);
void put_id_list(bytes& b, uint8_t op, const std::set<uint32_t>& ids);

// The rule of the id sets (admins, banned, requests): op 0 replaces the set, 0x10 adds, 0x20
// removes, any other op leaves the set alone.
void apply_id_set(std::set<uint32_t>& set, const id_list& l);

// Network changes: each builds one change payload and hands it to change_network (message 7).
void net_set_password(session_api& api, const bytes& net, const bytes& password);
void net_set_bits(session_api& api, const bytes& net, uint32_t bits);
void net_set_tlv136(session_api& api, const bytes& net, uint32_t word);
void net_set_text139(session_api& api, const bytes& net, const bytes& text);
void net_set_text140(session_api& api, const bytes& net, const bytes& text);
// The ids leave the ban list.
void net_set_tlv137(session_api& api, const bytes& net, const std::set<uint32_t>& ids);
// Removes the members; with ban set also puts them on the ban list (one change).
void net_evict_members(session_api& api, const bytes& net, const std::set<uint32_t>& ids, bool ban);
void net_set_admins(session_api& api, const bytes& net, const std::set<uint32_t>& added,
                    const std::set<uint32_t>& removed);
// op: request_approve or request_reject.
void net_answer_requests(session_api& api, const bytes& net, uint8_t op,
                         const std::set<uint32_t>& ids);

// Profile changes: each builds one own-information payload and hands it to change_info (message
// 22).
void set_nickname(session_api& api, const bytes& nickname);
void set_account_password(session_api& api, const bytes& old_password, const bytes& new_password);

} // namespace tv
