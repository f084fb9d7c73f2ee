// Id lists and the builders of network and profile changes.
#include "engine/network_tlv.h"

namespace tv {

// The op is not checked here: an unknown one comes back as read, and apply_id_set then ignores it.
// The ids keep their order and duplicates until they are put into a set.
id_list get_id_list(msg_reader& r) {
    id_list l;
    l.op = get_u8(r);
    uint32_t n = get_count(r);
    for (uint32_t i = 0; i < n; ++i)
        l.ids.push_back(get_u32(r));
    return l;
}

// An empty set still writes the op and a count of zero, so the list stays well formed. The ids go
// out ascending and without duplicates, as the set holds them.
void put_id_list(bytes& b, uint8_t op, const std::set<uint32_t>& ids) {
    put_u8(b, op);
    put_count(b, static_cast<uint32_t>(ids.size()));
    for (uint32_t id : ids)
        put_u32(b, id);
}

void apply_id_set(std::set<uint32_t>& set, const id_list& l) {
    switch (l.op) {
    case list_replace:
        // Clearing first means a replace with no ids empties the set.
        set.clear();
        set.insert(l.ids.begin(), l.ids.end());
        break;
    case list_add:
        set.insert(l.ids.begin(), l.ids.end());
        break;
    case list_remove:
        for (uint32_t id : l.ids)
            set.erase(id);
        break;
    // list_add_alt (0x11) and list_remove_ghost (0x21) also end here and change nothing.
    default:
        break;
    }
}

namespace {
// The cast keeps the bits of tags above 127, such as members, 131 (0x83), where char is signed.
bytes tag(uint8_t t) { return bytes(1, static_cast<char>(t)); }
} // namespace

void net_set_password(session_api& api, const bytes& net, const bytes& password) {
    bytes p = tag(ntlv::password);
    put_blob(p, password);
    api.change_network(net, p);
}

void net_set_bits(session_api& api, const bytes& net, uint32_t bits) {
    bytes p = tag(ntlv::bits);
    put_u32(p, bits);
    api.change_network(net, p);
}

void net_set_tlv136(session_api& api, const bytes& net, uint32_t word) {
    bytes p = tag(ntlv::admin_perm);
    put_u32(p, word);
    api.change_network(net, p);
}

void net_set_text139(session_api& api, const bytes& net, const bytes& text) {
    bytes p = tag(ntlv::welcome);
    put_blob(p, text);
    api.change_network(net, p);
}

void net_set_text140(session_api& api, const bytes& net, const bytes& text) {
    bytes p = tag(ntlv::announcement);
    put_blob(p, text);
    api.change_network(net, p);
}

void net_set_tlv137(session_api& api, const bytes& net, const std::set<uint32_t>& ids) {
    bytes p = tag(ntlv::banned);
    put_id_list(p, list_remove, ids);
    api.change_network(net, p);
}

// For ids {5, 9} with ban set, the payload is tag 131, op 0x20, count 2, 5, 9, then tag 137, op
// 0x10, count 2, 5, 9.
void net_evict_members(session_api& api, const bytes& net, const std::set<uint32_t>& ids,
                       bool ban) {
    bytes p = tag(ntlv::members);
    put_id_list(p, list_remove, ids);
    if (ban) {
        p += tag(ntlv::banned);
        put_id_list(p, list_add, ids);
    }
    api.change_network(net, p);
}

// One id list carries one op, so the tag is written twice. Both lists are sent even when empty,
// and an id in both sets goes out as an add and then as a remove.
void net_set_admins(session_api& api, const bytes& net, const std::set<uint32_t>& added,
                    const std::set<uint32_t>& removed) {
    bytes p = tag(ntlv::admins);
    put_id_list(p, list_add, added);
    p += tag(ntlv::admins);
    put_id_list(p, list_remove, removed);
    api.change_network(net, p);
}

// The op is written unchecked. request_reject has the same value as list_remove (0x20), and
// request_approve the same as list_remove_ghost (0x21).
void net_answer_requests(session_api& api, const bytes& net, uint8_t op,
                         const std::set<uint32_t>& ids) {
    bytes p = tag(ntlv::requests);
    put_id_list(p, op, ids);
    api.change_network(net, p);
}

void set_nickname(session_api& api, const bytes& nickname) {
    bytes p = tag(itag::nickname);
    put_blob(p, nickname);
    api.change_info(p);
}

// Both passwords share one tag, so only their order, old then new, tells them apart.
void set_account_password(session_api& api, const bytes& old_password, const bytes& new_password) {
    bytes p = tag(itag::account_password);
    put_blob(p, old_password);
    put_blob(p, new_password);
    api.change_info(p);
}

} // namespace tv
