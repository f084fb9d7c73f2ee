// The test mediation server's networks: membership, presence, administration, profile changes,
// peer information and the relay of peer payloads.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace tv::med {

class mediator;
class link;

// One network as the server keeps it.
struct net_record {
    bytes name;
    uint32_t owner = 0; // 0: nobody (a network made by the auto-join knob)
    bytes password;
    uint32_t bits = 0x08;        // encryption on
    uint32_t admin_perm = 0x204; // administrators may go online and answer requests
    std::set<uint32_t> members, online, banned, requests, admins;
    uint8_t welcome_flag = 0;
    bytes welcome;
    uint32_t announcement_word = 0;
    bytes announcement;
    uint32_t capacity = 0; // 0 = the default applies
};

// Rights the server hands out (message 16, TLV 134).
constexpr uint32_t owner_perm = 0xB3FE; // includes 0x4 (may go online) and 0x200 (answers requests)
constexpr uint32_t member_perm = 0x4;
constexpr uint32_t default_capacity = 32;

// What a client did that the tests may want to see.
struct net_event {
    uint32_t from = 0;
    uint8_t type = 0;
    bytes name; // the network, where the message names one
    uint8_t code = 0;
};

// Lives in the mediator, used by its links under the mediator's lock.
class net_service {
public:
    explicit net_service(mediator& m) : m_med(m) {}

    // Messages 6, 7, 9, 10, 22, 29, 30, 36, 42 and 44 of a logged-in client. Throws parser::err
    // on a malformed message.
    void on_message(link& from, uint8_t type, std::string_view body);
    // The client's link reached the online phase: the auto-join knob, then its networks.
    void on_online(link& l);
    // The last link of the identity has gone.
    void on_offline(uint32_t identity);

    const std::map<bytes, net_record>& all() const { return m_nets; }
    std::map<bytes, net_record>& all() { return m_nets; }
    const std::vector<net_event>& events() const { return m_events; }

private:
    void create(uint32_t from, std::string_view body);
    void change(uint32_t from, std::string_view body);
    void join(uint32_t from, std::string_view body);
    void netop(uint32_t from, std::string_view body);
    void own_info(uint32_t from, std::string_view body);
    void peer_info(uint32_t from, std::string_view body);
    void query(uint32_t from, std::string_view body);
    void relay(uint32_t from, std::string_view body);
    void reset(uint32_t from, std::string_view body);

    void admit(net_record& n, uint32_t id);
    // Tells `to` the status text of every other member of the networks they share.
    void tell_statuses(uint32_t to);
    void drop_member(net_record& n, uint32_t id, bool tell_it);
    bytes full_record(const net_record& n, uint32_t to) const;
    void send(uint32_t to, const bytes& msg);
    void send_members(const net_record& n, const bytes& msg, uint32_t except = 0);
    bool logged_in(uint32_t id) const;
    static bool may_manage(const net_record& n, uint32_t id);

    mediator& m_med;
    std::map<bytes, net_record> m_nets;
    std::map<uint32_t, bytes> m_account_passwords;
    std::vector<net_event> m_events;
};

} // namespace tv::med
