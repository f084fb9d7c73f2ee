// The test mediation server's networks: membership, presence, administration, profile changes,
// peer information and the relay of peer payloads. Messages are built here with the byte codec
// alone; nothing of the client's own message code is used.
#include "tests/mediator/networks.h"

#include "tests/mediator/link.h"
#include "tests/mediator/med_log.h"
#include "tests/mediator/mediator.h"

namespace tv::med {

namespace {

// Message types (client -> server and server -> client share the numbers where they pair up).
constexpr uint8_t m_create = 6, m_change = 7, m_join = 9, m_netop = 10, m_network = 16,
                  m_leave = 18, m_own_info = 22, m_system = 23, m_peer_info = 29, m_query = 30,
                  m_confirm = 36, m_status = 40, m_relay = 42, m_relayed = 43, m_reset = 44;

// Network TLVs.
constexpr uint8_t t_owner = 1, t_members = 131, t_online = 132, t_bits = 133, t_perm = 134,
                  t_admins = 135, t_admin_perm = 136, t_banned = 137, t_password = 138,
                  t_welcome = 139, t_announcement = 140, t_requests = 141, t_capacity = 129;
// Information tags.
constexpr uint8_t i_key = 64, i_nick = 65, i_bits = 66, i_status = 68, i_password = 144;

// Each id list carries an op byte after its tag. op_set announces a whole list, as full_record
// does for admins and bans, while op_add and op_remove carry only the ids that come or go.
constexpr uint8_t op_set = 0x00, op_add = 0x10, op_remove = 0x20;
// In a change to t_requests the op byte holds one of these two instead of op_add or op_remove. Any
// other value there leaves the waiting requests as they are.
constexpr uint8_t approve = '!', reject = ' ';

// Answer codes of this server (1 = done).
constexpr uint8_t ok = 1, no_such = 2, refused = 3, wrong_password = 235;
// Answers to a join and a create that tell the client why.
constexpr uint8_t create_taken = 15, join_not_found = 20, join_member = 22, join_password = 24,
                  join_full = 25, join_approval = 231, join_banned = 232, join_locked = 233;
// Network bits the server enforces on joins.
constexpr uint32_t bit_locked = 0x10, bit_approval = 0x40;

// A message is its type byte followed by the fields the caller appends, so the order of the put
// calls is the wire layout.
bytes msg(uint8_t type) { return bytes(1, static_cast<char>(type)); }

// Writes one list as tag, op, count and ids. The set gives ascending order without duplicates:
// ids(d, t_online, op_add, {9, 7}) writes 132, 0x10, a count of 2, then 7 and 9.
void ids(bytes& b, uint8_t tag, uint8_t op, const std::set<uint32_t>& set) {
    put_u8(b, tag);
    put_u8(b, op);
    put_count(b, static_cast<uint32_t>(set.size()));
    for (uint32_t id : set)
        put_u32(b, id);
}

// Starts a network message that holds only the name. Callers append the TLVs, so a full record and
// a single change share one format and differ only in how much follows.
bytes delta(const bytes& name) {
    bytes m = msg(m_network);
    put_blob(m, name);
    return m;
}

// A list as a client sent it. The op byte is kept unchecked, because its legal values depend on
// the tag and are sorted out in change().
struct id_set {
    uint8_t op = 0;
    std::set<uint32_t> ids;
};

// Reads what ids() writes after the tag, which the caller has already consumed. Duplicate ids
// collapse in the set, so change() handles each id once.
id_set read_ids(msg_reader& r) {
    id_set s;
    s.op = get_u8(r);
    uint32_t n = get_count(r);
    for (uint32_t i = 0; i < n; ++i)
        s.ids.insert(get_u32(r));
    return s;
}

// Trailing bytes make a message malformed. Handlers with a fixed layout call this after their last
// field and before they record an event or touch a network, so a message that is too long leaves
// no trace.
void end(const msg_reader& r) {
    if (!r.at_end())
        throw parser::err{};
}

bytes code_answer(uint8_t type, uint8_t code) {
    bytes m = msg(type);
    put_u8(m, code);
    return m;
}

} // namespace

// The owner is tested apart from the admin list, so it keeps its rights even when a change has
// taken its id out of n.admins.
bool net_service::may_manage(const net_record& n, uint32_t id) {
    return id == n.owner || n.admins.count(id) != 0;
}

// Uses the same test as send(): a link that is closing or still logging in does not count. A true
// result therefore means send() has a link to write to.
bool net_service::logged_in(uint32_t id) const {
    for (const auto& [k, l] : m_med.m_links)
        if (!l->closing() && l->info().identity == id && l->info().at == link_info::phase::online)
            return true;
    return false;
}

// Delivers to every online link of the identity. With no such link the message is dropped, not
// queued; a member who was away catches up from the full records that on_online sends.
void net_service::send(uint32_t to, const bytes& m) {
    for (auto& [k, l] : m_med.m_links)
        if (!l->closing() && l->info().identity == to && l->info().at == link_info::phase::online)
            l->send(m);
}

// Reads the member list at the time of the call, so an id erased beforehand is not reached. The
// except id is for a member who already learns of the change in another way.
void net_service::send_members(const net_record& n, const bytes& m, uint32_t except) {
    for (uint32_t id : n.members)
        if (id != except)
            send(id, m);
}

// Builds the snapshot for one reader: the permission word depends on who asks, and the waiting
// requests are included only when that word has bit 0x200. It must therefore be built anew for
// each recipient.
bytes net_service::full_record(const net_record& n, uint32_t to) const {
    // The owner is tested first because create() also lists it as an admin; in the other order it
    // would be given the admin permissions instead of its own.
    uint32_t perm = to == n.owner        ? owner_perm
                    : n.admins.count(to) ? (n.admin_perm | member_perm)
                                         : member_perm;
    bytes m = delta(n.name);
    put_u8(m, t_owner);
    put_u32(m, n.owner);
    put_u8(m, t_bits);
    put_u32(m, n.bits);
    put_u8(m, t_perm);
    put_u32(m, perm);
    put_u8(m, t_admin_perm);
    put_u32(m, n.admin_perm);
    ids(m, t_admins, op_set, n.admins);
    ids(m, t_banned, op_set, n.banned);
    // Members before presence: the client needs the member's record before it can go online.
    ids(m, t_members, op_add, n.members);
    ids(m, t_online, op_add, n.online);
    if (perm & 0x200)
        ids(m, t_requests, op_set, n.requests);
    put_u8(m, t_welcome);
    put_u8(m, n.welcome_flag);
    put_blob(m, n.welcome);
    put_u8(m, t_announcement);
    put_u8(m, 1);
    put_u32(m, n.announcement_word);
    put_u32(m, 0);
    put_blob(m, n.announcement);
    return m;
}

// Makes id a member and brings every side up to date: the newcomer gets the full record and the
// statuses, the members a delta, the managers the end of the request. For someone who is already a
// member nothing is sent.
void net_service::admit(net_record& n, uint32_t id) {
    // Erased before the record is built, so the newcomer never sees its own request in it. The
    // result is kept to decide whether the managers must be told.
    const bool requested = n.requests.erase(id) != 0;
    if (!n.members.insert(id).second)
        return;
    // The insert above has to come first, so that the record already lists the newcomer among the
    // members.
    send(id, full_record(n, id));
    tell_statuses(id);
    bytes d = delta(n.name);
    ids(d, t_members, op_add, {id});
    send_members(n, d, id);
    if (!requested)
        return;
    // Only the owner and the admins are told, as they are the ones who heard of the request. The
    // newcomer is skipped because its record was built after the request had gone.
    bytes r = delta(n.name);
    ids(r, t_requests, op_remove, {id});
    for (uint32_t m : n.members)
        if (m != id && (m == n.owner || n.admins.count(m)))
            send(m, r);
}

// Ends a membership, for a member who leaves and for one whom a manager removes. An id that is not
// a member returns at once, so a repeated removal sends nothing.
void net_service::drop_member(net_record& n, uint32_t id, bool tell_it) {
    if (!n.members.erase(id))
        return;
    // Presence and admin rights end with the membership; someone who joins again comes back as a
    // plain member who is not yet online.
    n.online.erase(id);
    n.admins.erase(id);
    // The id has already left n.members, so the delta below will not reach it; it needs a message
    // of its own.
    if (tell_it) {
        bytes l = msg(m_leave);
        put_blob(l, n.name);
        send(id, l);
    }
    bytes d = delta(n.name);
    ids(d, t_members, op_remove, {id});
    send_members(n, d);
}

// Entry point for a client's requests. The acting identity comes from the link and not from the
// body, so the handlers need no sender field. A malformed body throws parser::err, which is not
// caught here.
void net_service::on_message(link& from, uint8_t type, std::string_view body) {
    const uint32_t id = from.info().identity;
    switch (type) {
    case m_create:
        return create(id, body);
    case m_change:
        return change(id, body);
    case m_join:
        return join(id, body);
    case m_netop:
        return netop(id, body);
    case m_own_info:
        return own_info(id, body);
    case m_peer_info:
        return peer_info(id, body);
    case m_query:
        return query(id, body);
    case m_relay:
        return relay(id, body);
    case m_reset:
        return reset(id, body);
    case m_confirm: {
        msg_reader r(body);
        bytes name = get_blob(r);
        uint8_t answer = get_u8(r);
        end(r);
        // Recorded before the answer is matched to a request, so answers that fit none show up
        // among the events too.
        m_events.push_back({id, type, name, answer});
        // The answer to a request to manage the account names the user who asked.
        if (!m_med.m_manage.answer(id, name, answer))
            med_log("msg 36 from %08x answers no request of that name\n", id);
        return;
    }
    default:
        med_log("msg %d not served\n", type);
    }
}

// Registers a network with the sender as owner, admin and member. The three single bytes are read
// only to keep the layout in step; the name and the password alone are used.
void net_service::create(uint32_t from, std::string_view body) {
    msg_reader r(body);
    bytes name = get_blob(r);
    get_u8(r);
    get_u8(r);
    bytes password = get_blob(r);
    get_u8(r);
    end(r);
    // Recorded ahead of the checks, so refused attempts are listed as well. The other handlers do
    // the same.
    m_events.push_back({from, m_create, name, 0});
    if (name.empty() || m_nets.count(name)) {
        send(from, code_answer(m_create, name.empty() ? refused : create_taken));
        return;
    }
    // Indexing creates the record. The name is stored inside it too, since full_record, admit and
    // drop_member work from n.name. The owner is a member now but not online until it sends netop
    // 1.
    net_record& n = m_nets[name];
    n.name = name;
    n.owner = from;
    n.password = password;
    n.admins.insert(from);
    n.members.insert(from);
    send(from, code_answer(m_create, ok));
    send(from, full_record(n, from));
}

// Takes one of two ways in: a nonzero approval byte files a request with the managers, a zero one
// tries the password. Bans, membership, the lock and the size are checked before either.
void net_service::join(uint32_t from, std::string_view body) {
    msg_reader r(body);
    bytes name = get_blob(r);
    bytes password = get_blob(r);
    uint8_t approval = get_u8(r);
    end(r);
    m_events.push_back({from, m_join, name, approval});
    auto it = m_nets.find(name);
    if (it == m_nets.end()) {
        send(from, code_answer(m_join, join_not_found));
        return;
    }
    net_record& n = it->second;
    // A capacity of 0 stands for the default, not for a network without room.
    const uint32_t capacity = n.capacity != 0 ? n.capacity : default_capacity;
    // The first match wins, so the order decides what the client is told: a network both locked
    // and full answers 233 and not 25, and a banned id hears 232 whatever else applies.
    const uint8_t code = n.banned.count(from)          ? join_banned
                         : n.members.count(from)       ? join_member
                         : (n.bits & bit_locked)       ? join_locked
                         : n.members.size() >= capacity ? join_full
                                                       : ok;
    if (code != ok) {
        send(from, code_answer(m_join, code));
        return;
    }
    if (approval) {
        // Waits for an administrator: only those who may answer hear of it.
        send(from, code_answer(m_join, (n.bits & bit_approval) ? join_approval : ok));
        // Asking again while a request waits gives the client its answer once more, but the
        // managers are not told twice.
        if (n.requests.insert(from).second) {
            bytes d = delta(name);
            ids(d, t_requests, op_add, {from});
            for (uint32_t m : n.members)
                if (may_manage(n, m))
                    send(m, d);
        }
        return;
    }
    // A network with the approval bit does not let a password in: the client gets 231 before the
    // password is compared, and no request is filed for it.
    if (n.bits & bit_approval) {
        send(from, code_answer(m_join, join_approval));
        return;
    }
    if (password != n.password) {
        send(from, code_answer(m_join, join_password));
        return;
    }
    // The answer goes out before admit() sends the record and the statuses, so the client sees its
    // join succeed first.
    send(from, code_answer(m_join, ok));
    admit(n, from);
}

// Serves four operations on a network: 1 goes online, 2 goes offline, 3 leaves and 4 deletes it,
// which only the owner may do. The answer repeats the op before the code.
void net_service::netop(uint32_t from, std::string_view body) {
    msg_reader r(body);
    bytes name = get_blob(r);
    uint8_t op = get_u8(r);
    end(r);
    m_events.push_back({from, m_netop, name, op});
    bytes answer = msg(m_netop);
    put_u8(answer, op);
    auto it = m_nets.find(name);
    // The end() test must stay first, as the later ones dereference the iterator. An unknown
    // network, a sender who is no member and an op outside 1 to 4 all get the same refusal.
    if (it == m_nets.end() || !it->second.members.count(from) || op < 1 || op > 4 ||
        (op == 4 && it->second.owner != from)) {
        put_u8(answer, refused);
        send(from, answer);
        return;
    }
    net_record& n = it->second;
    put_u8(answer, ok);
    send(from, answer);
    if (op == 1 || op == 2) {
        bool on = op == 1;
        bytes st = msg(m_status);
        put_blob(st, name);
        put_u8(st, on ? 1 : 0);
        send(from, st);
        // The sender gets its status message each time, but the others hear only of a real change:
        // a second op 1 finds the id in the set already and sends no delta.
        if (on ? n.online.insert(from).second : n.online.erase(from) != 0) {
            bytes d = delta(name);
            ids(d, t_online, on ? op_add : op_remove, {from});
            send_members(n, d, from);
        }
    } else if (op == 3) {
        drop_member(n, from, true);
    } else {
        // The members are told before the erase, because n refers to the map entry and
        // send_members reads its list. After the erase n must not be used.
        bytes l = msg(m_leave);
        put_blob(l, name);
        send_members(n, l);
        m_nets.erase(it);
    }
}

// Runs in two passes: the body is parsed into items, then the items are applied in the order sent.
// Cases that end in break share one delta to the members; those that end in continue send their
// own messages or none.
void net_service::change(uint32_t from, std::string_view body) {
    msg_reader r(body);
    bytes name = get_blob(r);
    m_events.push_back({from, m_change, name, 0});
    auto it = m_nets.find(name);
    if (it == m_nets.end() || !may_manage(it->second, from)) {
        send(from, code_answer(m_change, it == m_nets.end() ? no_such : refused));
        return;
    }
    net_record& n = it->second;
    // Read the whole change first: a malformed one changes nothing.
    struct item {
        // The tag decides which of the other fields is filled: list for id sets, word for numbers,
        // text for blobs.
        uint8_t tag;
        id_set list;
        uint32_t word = 0;
        bytes text;
    };
    std::vector<item> items;
    while (!r.at_end()) {
        item i{get_u8(r), {}, 0, {}};
        switch (i.tag) {
        case t_members:
        case t_admins:
        case t_banned:
        case t_requests:
            i.list = read_ids(r);
            break;
        case t_bits:
        case t_admin_perm:
            i.word = get_u32(r);
            break;
        case t_password:
        case t_welcome:
        case t_announcement:
            i.text = get_blob(r);
            break;
        // An unknown tag has no known length, so nothing after it could be read either.
        default:
            throw parser::err{};
        }
        items.push_back(std::move(i));
    }
    // Sent once the whole body has parsed and before the first item is applied, so the sender sees
    // the answer ahead of the deltas it causes.
    send(from, code_answer(m_change, ok));
    for (item& i : items) {
        bytes d = delta(name);
        switch (i.tag) {
        case t_members:
            for (uint32_t id : i.list.ids) {
                // The owner cannot be removed in this way and is passed over without an error; the
                // other ids in the list are still handled.
                if (i.list.op == op_remove && id != n.owner)
                    drop_member(n, id, true);
                else if (i.list.op == op_add)
                    admit(n, id);
            }
            continue;
        case t_requests:
            for (uint32_t id : i.list.ids) {
                // Only ids that are waiting count, so approving someone who never asked does not
                // make them a member.
                if (!n.requests.count(id))
                    continue;
                if (i.list.op == approve) {
                    admit(n, id);
                } else if (i.list.op == reject) {
                    // The loop runs over the ids from the message, not over n.requests, so erasing
                    // here does not disturb it.
                    n.requests.erase(id);
                    bytes sys = msg(m_system);
                    put_u8(sys, 4);
                    put_blob(sys, name);
                    put_u8(sys, 0);
                    send(id, sys);
                    bytes rd = delta(name);
                    ids(rd, t_requests, op_remove, {id});
                    for (uint32_t m : n.members)
                        if (may_manage(n, m))
                            send(m, rd);
                }
            }
            continue;
        case t_admins:
        case t_banned: {
            // Both lists take the same edits. A ban does not end a membership; it stops later
            // joins, and removing the member takes a t_members item.
            std::set<uint32_t>& set = i.tag == t_admins ? n.admins : n.banned;
            if (i.list.op == op_add)
                set.insert(i.list.ids.begin(), i.list.ids.end());
            else if (i.list.op == op_remove)
                for (uint32_t id : i.list.ids)
                    set.erase(id);
            // The delta repeats the list as it was sent, including ids whose entry did not change.
            ids(d, i.tag, i.list.op, i.list.ids);
            break;
        }
        case t_bits:
            n.bits = i.word;
            put_u8(d, t_bits);
            put_u32(d, i.word);
            break;
        case t_admin_perm:
            n.admin_perm = i.word;
            put_u8(d, t_admin_perm);
            put_u32(d, i.word);
            break;
        case t_password:
            // The new password is told to no member, hence continue instead of break.
            n.password = i.text;
            continue;
        case t_welcome:
            n.welcome = i.text;
            put_u8(d, t_welcome);
            put_u8(d, n.welcome_flag);
            put_blob(d, n.welcome);
            break;
        case t_announcement:
            n.announcement = i.text;
            put_u8(d, t_announcement);
            put_u8(d, 1);
            put_u32(d, n.announcement_word);
            put_u32(d, 0);
            put_blob(d, n.announcement);
            break;
        }
        send_members(n, d);
    }
}

// Updates the sender's account and gathers in news the tags that its fellow members should learn.
// Passwords are never put there. Without an account the fields are still read and passed on.
void net_service::own_info(uint32_t from, std::string_view body) {
    msg_reader r(body);
    account* a = m_med.m_accounts.find(from);
    bytes news; // the tags the others learn
    uint8_t code = ok;
    while (!r.at_end()) {
        uint8_t tag = get_u8(r);
        switch (tag) {
        case i_nick: {
            bytes nick = get_blob(r);
            if (a)
                a->nickname = nick;
            put_u8(news, i_nick);
            put_blob(news, nick);
            break;
        }
        case i_bits: {
            uint32_t bits = get_u32(r);
            if (a)
                a->bits = bits;
            put_u8(news, i_bits);
            put_u32(news, bits);
            break;
        }
        case i_status: {
            bytes status = get_blob(r);
            if (a)
                a->status = status;
            put_u8(news, i_status);
            put_blob(news, status);
            break;
        }
        case i_password: {
            // The two reads happen in the order written, so the old password comes first on the
            // wire.
            bytes old_pw = get_blob(r), new_pw = get_blob(r);
            // A wrong old password only turns the answer into 235. Other tags in the same message
            // still take effect and reach the others.
            if (m_account_passwords[from] != old_pw)
                code = wrong_password;
            else
                m_account_passwords[from] = new_pw;
            break;
        }
        default:
            throw parser::err{};
        }
    }
    m_events.push_back({from, m_own_info, {}, code});
    send(from, code_answer(m_own_info, code));
    // A message that holds only a password ends here: there is nothing for others to learn, and
    // passwords are kept outside m_accounts, which is what gets saved below.
    if (news.empty())
        return;
    bytes m = msg(m_peer_info);
    put_u32(m, from);
    put_u8(m, ok);
    m += news;
    // Someone who shares three networks with the sender gets one message and not three.
    std::set<uint32_t> told;
    for (const auto& [name, n] : m_nets)
        if (n.members.count(from))
            for (uint32_t id : n.members)
                if (id != from && told.insert(id).second)
                    send(id, m);
    if (!m_med.m_accounts_file.empty())
        m_med.m_accounts.save(m_med.m_accounts_file);
}

// Answers a question about an account's key or nickname. The reply repeats the id asked about, so
// the client can match it to its query.
void net_service::peer_info(uint32_t from, std::string_view body) {
    msg_reader r(body);
    uint32_t id = get_u32(r);
    uint8_t tag = get_u8(r);
    end(r);
    m_events.push_back({from, m_peer_info, {}, tag});
    // The event is already recorded at this point, so an ignored key query can still be seen there
    // although the client gets no reply.
    if (tag == i_key && m_med.m_knobs.ignore_key_queries)
        return;
    bytes m = msg(m_peer_info);
    put_u32(m, id);
    account* a = m_med.m_accounts.find(id);
    // Asking for one's own nickname works, but asking for one's own key gets no_such: with id
    // equal to from, tag 65 is answered and tag 64 is not.
    if (!a || (tag != i_key && tag != i_nick) || (id == from && tag != i_nick)) {
        put_u8(m, no_such);
    } else {
        put_u8(m, ok);
        put_u8(m, tag);
        if (tag == i_key)
            m += a->public_record;
        else
            put_blob(m, a->nickname);
    }
    send(from, m);
}

// Reports a network's announcement and capacity to its members. Anyone else gets the same answer
// as for a network that does not exist.
void net_service::query(uint32_t from, std::string_view body) {
    msg_reader r(body);
    bytes name = get_blob(r);
    get_u8(r);
    end(r);
    m_events.push_back({from, m_query, name, 0});
    bytes m = msg(m_query);
    put_blob(m, name);
    auto it = m_nets.find(name);
    if (it == m_nets.end() || !it->second.members.count(from)) {
        put_u8(m, no_such);
        send(from, m);
        return;
    }
    const net_record& n = it->second;
    put_u8(m, ok);
    put_u8(m, t_announcement);
    put_u8(m, 1);
    put_u32(m, n.announcement_word);
    put_u32(m, 0);
    put_blob(m, n.announcement);
    put_u8(m, t_capacity);
    // The default goes out beside the network's own value, which may be 0; join() reads that 0 as
    // the default.
    put_u32(m, default_capacity);
    put_u32(m, n.capacity);
    send(from, m);
}

// Passes a payload to another identity unread and unchanged, then tells the sender whether it went
// out.
void net_service::relay(uint32_t from, std::string_view body) {
    msg_reader r(body);
    uint32_t to = get_u32(r);
    bytes data = get_blob(r);
    end(r);
    m_events.push_back({from, m_relay, {}, 0});
    // Checked first because send() drops a message without a word when the peer has no online
    // link, and the sender would then be told it was done.
    if (!logged_in(to)) {
        send(from, code_answer(m_relay, no_such));
        return;
    }
    bytes m = msg(m_relayed);
    // The recipient gets the sender's identity in the place where the request held the
    // destination.
    put_u32(m, from);
    put_u32(m, m_med.m_knobs.relay_way);
    put_blob(m, data);
    send(to, m);
    send(from, code_answer(m_relay, ok));
}

void net_service::reset(uint32_t from, std::string_view body) {
    msg_reader r(body);
    uint32_t to = get_u32(r);
    uint8_t flag = get_u8(r);
    end(r);
    // The flag is kept in the event only; the pairing is given just the two identities.
    m_events.push_back({from, m_reset, {}, flag});
    // The other side hears of it, and the pair gets fresh tunnel parameters.
    m_med.m_pairing.reset(from, to);
}

// Brings a fresh login up to date. The link must already be in its online phase, since
// tell_statuses goes through send(), which passes over links in any other phase.
void net_service::on_online(link& l) {
    const uint32_t id = l.info().identity;
    const bytes& auto_join = m_med.m_knobs.auto_join;
    if (!auto_join.empty()) {
        // Indexing creates the network at the first login. An empty name marks such a new record,
        // so the setup below runs once.
        net_record& n = m_nets[auto_join];
        if (n.name.empty()) {
            n.name = auto_join;
            // A server started again with its accounts: each of them joined the network when it
            // first came online, so the network lists them before they are back.
            for (uint32_t a : m_med.m_restored)
                n.members.insert(a);
        }
        // Only the first login of an id that is not banned adds it and is announced. The id itself
        // is left out of the delta because its full record follows below.
        if (!n.banned.count(id) && n.members.insert(id).second) {
            bytes d = delta(n.name);
            ids(d, t_members, op_add, {id});
            send_members(n, d, id);
        }
    }
    // Written straight to this link, so other links of the same identity do not get the records
    // again.
    for (const auto& [name, n] : m_nets)
        if (n.members.count(id))
            l.send(full_record(n, id));
    // A new login learns the members' statuses, as it learned their records.
    tell_statuses(id);
    // It also hears of every request to manage its account that still waits for its answer.
    for (const manage_request& r : m_med.m_manage.waiting_for(id))
        l.send(manage_book::message(r));
}

// Sends the recipient the status of each fellow member who has set one, over all the networks it
// belongs to. It runs at login and from admit().
void net_service::tell_statuses(uint32_t to) {
    std::set<uint32_t> told;
    for (const auto& [name, n] : m_nets) {
        if (!n.members.count(to))
            continue;
        for (uint32_t id : n.members) {
            // The recipient's own entry becomes null and is skipped like an unknown account. The
            // insert into told comes last in the test below, so a member found in two networks is
            // reported once.
            const account* a = id == to ? nullptr : m_med.m_accounts.find(id);
            if (!a || a->status.empty() || !told.insert(id).second)
                continue;
            bytes m = msg(m_peer_info);
            put_u32(m, id);
            put_u8(m, ok);
            put_u8(m, i_status);
            put_blob(m, a->status);
            send(to, m);
        }
    }
}

// Clears presence only: membership and admin rights outlast the connection. Networks where the
// identity was not online send nothing.
void net_service::on_offline(uint32_t identity) {
    for (auto& [name, n] : m_nets) {
        if (!n.online.erase(identity))
            continue;
        bytes d = delta(name);
        ids(d, t_online, op_remove, {identity});
        send_members(n, d, identity);
    }
}

} // namespace tv::med
