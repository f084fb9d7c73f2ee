// The test mediation server: sockets, its loop, knobs and the snapshots tests read.
#include "tests/mediator/mediator.h"

#include "tests/mediator/med_log.h"
#include "tests/mediator/link.h"
#include "tests/mediator/srv_crypto.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace tv::med {

namespace {
// Runs the server's sockets behind one poller: each is registered under a number, by which
// run_round picks the handler. The fixed sockets have the numbers below, client links take theirs
// from a counter, and relay and round-trip connections have ranges of their own. One mutex guards
// links, accounts and knobs; a round holds it while handling events but not while waiting. prepare
// settles the key, start opens the sockets, and then start_thread or repeated poll calls drive the
// rounds. Each round ends by waking the tests that wait for a state.
constexpr uint64_t key_tcp = 1, key_udp = 2, key_rtt = 3, key_ssl = 4, key_relay = 5;
// Bit 62 lies far above what the shared counter can reach, so base plus counter never meets the
// key of a link.
constexpr uint64_t rtt_base = uint64_t(1) << 62; // keys of round-trip echo connections
constexpr size_t rtt_echo_bytes = 4;
} // namespace

mediator::mediator() : m_nets(std::make_unique<net_service>(*this)) {}

mediator::~mediator() { stop(); }

// The key comes from the first source given: a ready key, a record, a file, and otherwise a new
// one. Once a key is set, later calls return at once and read neither key nor accounts again, so
// start may follow an earlier prepare.
bool mediator::prepare(const options& o) {
    std::lock_guard g(m_mu);
    if (m_key)
        return true;
    if (o.key) {
        m_key = o.key;
    } else if (!o.key_record.empty()) {
        m_key = server_key::from_private_record(o.key_record);
        if (!m_key)
            return false;
    } else if (!o.key_file.empty()) {
        std::ifstream f(o.key_file, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        m_key = server_key::from_private_record(ss.str());
        if (!m_key) {
            med_log("cannot use key %s\n", o.key_file.c_str());
            return false;
        }
    } else {
        m_key = server_key::generate(o.key_bits);
        if (!m_key)
            return false;
    }
    m_accounts_file = o.accounts_file;
    // An accounts file that cannot be loaded is no failure: the server then begins without
    // restored accounts. m_restored keeps the identities that came from the file apart from
    // accounts added later.
    if (!m_accounts_file.empty() && m_accounts.load(m_accounts_file))
        for (const auto& [id, a] : m_accounts.all())
            m_restored.insert(id);
    return true;
}

bool mediator::start(const options& o) {
    if (!prepare(o))
        return false;
    // Taken only after prepare has returned, because prepare locks the same mutex.
    std::lock_guard g(m_mu);
    if (!m_poll.ok())
        return false;
    m_tcp = tcp_listen(o.tcp);
    m_udp = udp_bind(o.udp);
    m_rtt = tcp_listen(o.rtt);
    m_ssl = tcp_listen(o.ssl);
    m_relay = tcp_listen(o.relay);
    // All five are needed. If one fails, those that did open stay in their members until stop
    // resets them.
    if (!m_tcp || !m_udp || !m_rtt || !m_ssl || !m_relay)
        return false;
    // Read back from the socket, since a requested port of 0 leaves the choice to the system.
    m_relay_at = local_endpoint(m_relay.get());
    m_poll.add(m_relay.get(), poller::in, key_relay);
    m_tcp_at = local_endpoint(m_tcp.get());
    m_udp_at = local_endpoint(m_udp.get());
    m_rtt_at = local_endpoint(m_rtt.get());
    m_ssl_at = local_endpoint(m_ssl.get());
    m_poll.add(m_tcp.get(), poller::in, key_tcp);
    m_poll.add(m_udp.get(), poller::in, key_udp);
    m_poll.add(m_rtt.get(), poller::in, key_rtt);
    m_poll.add(m_ssl.get(), poller::in, key_ssl);
    med_log("serving %s, udp %s, rtt %s, ssl %s, tcp relay %s\n", to_string(m_tcp_at).c_str(),
            to_string(m_udp_at).c_str(), to_string(m_rtt_at).c_str(), to_string(m_ssl_at).c_str(),
            to_string(m_relay_at).c_str());
    return true;
}

void mediator::start_thread() {
    m_stop = false;
    m_thread = std::thread([this] {
        for (;;) {
            {
                // Held only for the look at m_stop. run_round takes the lock itself, and only
                // after its wait, so other threads can get in while the server is idle.
                std::lock_guard g(m_mu);
                if (m_stop)
                    break;
            }
            run_round(-1);
        }
    });
}

// The order matters. The flag is set first, then the poller is woken so that a thread waiting
// without limit looks at it. The join happens without the lock, because the thread needs the lock
// to finish its round. Only then are links and sockets dropped, when no round can be using them. A
// second call does no harm, and the destructor relies on that.
void mediator::stop() {
    {
        std::lock_guard g(m_mu);
        m_stop = true;
    }
    m_poll.wake();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard g(m_mu);
    m_links.clear();
    m_rtt_conns.clear();
    m_tcp.reset();
    m_udp.reset();
    m_rtt.reset();
    m_ssl.reset();
    m_relay.reset();
}

void mediator::poll(int timeout_ms) { run_round(timeout_ms); }

void mediator::run_round(int timeout_ms) {
    poller::ready ev[64];
    // While the pairing is behind, the wait is cut to zero, so the round goes straight on to the
    // sweep below instead of sleeping until a socket has an event.
    int n = m_poll.wait(ev, 64, m_pairing.behind() ? 0 : timeout_ms);
    std::lock_guard g(m_mu);
    for (int i = 0; i < n; ++i) {
        uint64_t k = ev[i].key;
        if (k == key_tcp)
            accept_links(m_tcp.get(), false);
        else if (k == key_ssl)
            accept_links(m_ssl.get(), true);
        else if (k == key_udp)
            on_udp();
        else if (k == key_rtt)
            on_rtt_accept();
        else if (k == key_relay)
            m_pairing.tcp_accept_all(m_relay.get());
        else if (k >= pairing::tcp_relay_base && k < rtt_base)
            m_pairing.tcp_event(k, ev[i].events);
        else if (k >= rtt_base) {
            // Looked up by key on each event, so an event for a connection that is already gone
            // finds nothing and is skipped.
            auto it = m_rtt_conns.find(k);
            if (it == m_rtt_conns.end())
                continue;
            char buf[64];
            long r = sock_read(it->second.fd.get(), buf, sizeof buf);
            if (r == io_again)
                continue;
            // The value may arrive in pieces: after 3 bytes the connection stays open, and if 2
            // more follow, the first 4 of the 5 are echoed.
            if (r > 0)
                it->second.got.append(buf, static_cast<size_t>(r));
            // End of stream or a read error also ends the connection, with no echo if fewer than
            // four bytes came.
            if (r <= 0 || it->second.got.size() >= rtt_echo_bytes) {
                // The client's 4-byte value goes straight back; then the test is over.
                if (it->second.got.size() >= rtt_echo_bytes)
                    write_all(it->second.fd.get(),
                              std::string_view(it->second.got).substr(0, rtt_echo_bytes));
                // Taken out of the poller before the erase, which closes the descriptor.
                m_poll.remove(it->second.fd.get());
                m_rtt_conns.erase(it);
            }
        } else {
            auto it = m_links.find(k);
            if (it == m_links.end())
                continue;
            // A link that dies in the first call stays in the map until the loop below, so the
            // second call still has a valid object.
            if (ev[i].events & poller::out)
                it->second->on_writable();
            if (ev[i].events & poller::in)
                it->second->on_readable();
        }
    }
    // Dead links are removed here and not where they die, since their own methods may still be
    // running at that point. The poller lets go of the descriptor while it is still open, and the
    // link's info is copied to m_closed so that links() and wait_until keep reporting it.
    for (auto it = m_links.begin(); it != m_links.end();) {
        if (it->second->dead()) {
            m_poll.remove(it->second->fd());
            m_closed.push_back(it->second->info());
            it = m_links.erase(it);
        } else {
            ++it;
        }
    }
    m_pairing.sweep();
    // Done after every round, so whatever the handlers altered reaches the waiting tests without
    // each handler having to announce it.
    changed();
}

// Takes no lock, so the caller must hold it.
bool mediator::should_pair(uint32_t a, uint32_t b) const {
    // Clients that use no network at all are paired as they come (the pairing's own tests); others
    // only while both are online in a network they share, as a real server pairs them.
    bool any_network = false;
    // If a is a member of one network and b of none, any_network becomes true and no network has
    // both online, so the answer is false. If neither is in a network, the loop finds nothing and
    // the answer is true.
    for (const auto& [name, n] : m_nets->all()) {
        if (n.members.count(a) || n.members.count(b))
            any_network = true;
        if (n.online.count(a) && n.online.count(b))
            return true;
    }
    return !any_network;
}

void mediator::kill_tcp_relay() {
    std::lock_guard g(m_mu);
    m_pairing.kill_tcp_relay();
    changed();
}

relay_stats mediator::relay_counts() const {
    std::lock_guard g(m_mu);
    return m_pairing.stats();
}

// The caller must hold the lock, since the counter is changed without taking it here.
void mediator::changed() {
    ++m_generation;
    m_cv.notify_all();
}

void mediator::accept_links(int listener, bool secure) {
    // Takes every connection that is waiting, not just one per event, until tcp_accept has none to
    // give.
    for (;;) {
        endpoint from;
        unique_fd fd = tcp_accept(listener, from);
        if (!fd)
            return;
        uint64_t key = m_next_key++;
        // Noted before fd is moved into the link, because the poller needs the number afterwards.
        int raw = fd.get();
        m_links[key] = std::make_unique<link>(*this, key, std::move(fd), from, secure);
        m_poll.add(raw, poller::in, key);
    }
}

void mediator::on_rtt_accept() {
    for (;;) {
        endpoint from;
        unique_fd fd = tcp_accept(m_rtt.get(), from);
        if (!fd)
            return;
        uint64_t key = rtt_base + m_next_key++;
        // Registered while fd still holds the descriptor; the next line moves it away.
        m_poll.add(fd.get(), poller::in, key);
        m_rtt_conns[key].fd = std::move(fd);
    }
}

void mediator::on_udp() {
    char buf[2048];
    for (;;) {
        endpoint from;
        long n = sock_recvfrom(m_udp.get(), buf, sizeof buf, from);
        // Only a negative result ends the loop. An empty datagram gives 0 and is passed on like
        // any other.
        if (n < 0)
            return;
        // An echo datagram (first two words zero) goes back to where it came from, whole.
        if (n >= 12 && load_be32(buf) == 0 && load_be32(buf + 4) == 0) {
            sock_sendto(m_udp.get(), std::string_view(buf, static_cast<size_t>(n)), from);
            continue;
        }
        // The pairing is offered only what was not an echo, and what it does not take is logged
        // and dropped.
        if (m_pairing.relay(std::string_view(buf, static_cast<size_t>(n)), from, m_udp.get()))
            continue;
        med_log("udp %ld bytes from %s ignored\n", n, to_string(from).c_str());
    }
}

// Needs a successful prepare first, as m_key is used without a test. The same holds for the
// fingerprint and the private record below.
bytes mediator::key_file_record() const {
    std::lock_guard g(m_mu);
    return m_key->key_file_record();
}

bytes mediator::key_fingerprint() const {
    std::lock_guard g(m_mu);
    return m_key->fingerprint();
}

bytes mediator::private_key_record() const {
    std::lock_guard g(m_mu);
    return m_key->private_record();
}

bool mediator::write_key_file(const std::string& dir) const {
    // Fetched through the locking accessor, so the lock is free again while the file is written.
    // The directory must exist already: opening the stream does not create it, and the result is
    // then false.
    bytes rec = key_file_record();
    std::ofstream f(dir + "/tervane.key", std::ios::binary | std::ios::trunc);
    f.write(rec.data(), static_cast<std::streamsize>(rec.size()));
    return bool(f.flush());
}

bool mediator::links_quiet() const {
    std::lock_guard g(m_mu);
    // Dead links are passed over, as they only wait for the next round to remove them.
    for (const auto& [key, l] : m_links)
        if (!l->dead() && !l->quiet())
            return false;
    return true;
}

bool mediator::udp_quiet() const {
    std::lock_guard g(m_mu);
    return sock_drained(m_udp.get());
}

// fn runs with the lock held, so it must not call members of the mediator that take the lock.
void mediator::with_knobs(const std::function<void(knobs&)>& fn) {
    std::lock_guard g(m_mu);
    fn(m_knobs);
}

static bytes redirect_data(endpoint to, bool short_form) {
    bytes d;
    put_u32(d, to.ip);
    put_u16(d, to.port);
    // The full form is six bytes, four of address and two of port; the short one loses the last
    // byte of the port.
    if (short_form)
        d.pop_back();
    return d;
}

void mediator::redirect_next_helo(endpoint to) {
    with_knobs([&](knobs& k) { k.helo.push_back({4, redirect_data(to, false)}); });
}

void mediator::redirect_next_helo_short(endpoint to) {
    with_knobs([&](knobs& k) { k.helo.push_back({4, redirect_data(to, true)}); });
}

void mediator::delay_next_helo(uint32_t ms) {
    bytes d;
    put_u32(d, ms);
    with_knobs([&](knobs& k) { k.helo.push_back({236, d}); });
}

// Identity 0 selects every logged-in link; links that are closing or not logged in are passed
// over. f runs under the lock, so it may use the link but must not call the mediator's locking
// members. Finding no link is not reported to the caller.
template <class F> void mediator::for_links(uint32_t identity, F&& f) {
    std::lock_guard g(m_mu);
    for (auto& [key, l] : m_links)
        if (!l->closing() && l->info().login != link_info::method::none &&
            (identity == 0 || l->info().identity == identity))
            f(*l);
    changed();
}

void mediator::send_message(uint32_t identity, const bytes& msg) {
    for_links(identity, [&](link& l) { l.send(msg); });
}

void mediator::send_error(uint32_t identity, uint8_t code, const bytes& data) {
    bytes m(1, '\x0e');
    put_u8(m, code);
    m += data;
    send_message(identity, m);
}

void mediator::send_secret(uint32_t identity, const bytes& psk) {
    {
        // The account gets the new secret before the message goes out. The lock is let go in
        // between because send_message takes it again.
        std::lock_guard g(m_mu);
        if (auto* a = m_accounts.find(identity))
            a->psk = psk;
    }
    bytes m(1, '\x21');
    put_blob(m, psk);
    send_message(identity, m);
}

void mediator::send_ping_request(uint32_t identity, const std::vector<ping_item>& items) {
    bytes m(1, '\x19');
    put_count(m, static_cast<uint32_t>(items.size()));
    for (const auto& it : items) {
        put_u32(m, it.to.ip);
        put_u16(m, it.to.port);
        put_u16(m, it.nports);
        put_u8(m, it.ttl);
        put_blob(m, it.datagram);
    }
    send_message(identity, m);
}

// Both echo types share one layout: a count, then 14 bytes for each probe (4 + 2 + 4 + 4).
static bytes echo_request(uint8_t type, const std::vector<echo_probe>& probes) {
    bytes m(1, static_cast<char>(type));
    put_count(m, static_cast<uint32_t>(probes.size()));
    for (const auto& p : probes) {
        put_u32(m, p.to.ip);
        put_u16(m, p.to.port);
        put_u32(m, p.echo_id);
        put_u32(m, p.probe_id);
    }
    return m;
}

void mediator::send_udp_echo_request(uint32_t identity, const std::vector<echo_probe>& probes) {
    send_message(identity, echo_request(34, probes));
}

void mediator::send_tcp_echo_request(uint32_t identity, const std::vector<echo_probe>& probes) {
    send_message(identity, echo_request(53, probes));
}

void mediator::send_udp_ping(uint32_t identity, uint32_t ping_id) {
    for_links(identity, [&](link& l) { l.send_udp_ping(ping_id); });
}

void mediator::drop_links(uint32_t identity) {
    for_links(identity, [&](link& l) { l.close("dropped (test)"); });
    // The serving thread may be in a wait without limit, so it is woken to run a round, which
    // removes the links that are dead by then.
    m_poll.wake();
}

std::map<bytes, net_record> mediator::networks() const {
    std::lock_guard g(m_mu);
    return m_nets->all();
}

bool mediator::set_capacity(const bytes& network, uint32_t capacity) {
    std::lock_guard g(m_mu);
    // Searched with find, so an unknown name adds no empty record and gives false.
    auto it = m_nets->all().find(network);
    if (it == m_nets->all().end())
        return false;
    it->second.capacity = capacity;
    return true;
}

std::vector<net_event> mediator::net_events() const {
    std::lock_guard g(m_mu);
    return m_nets->events();
}

void mediator::send_system_message(uint32_t identity, uint8_t kind, const bytes& fields) {
    bytes m(1, '\x17');
    put_u8(m, kind);
    m += fields;
    send_message(identity, m);
}

void mediator::ask_to_manage(uint32_t identity, const bytes& user, const bytes& email) {
    manage_request r{identity, user, email};
    {
        std::lock_guard g(m_mu);
        // Entered in the book before the message is sent, so that a quick answer finds its
        // request. The request also stays there when the client is not logged in and nothing can
        // be sent now.
        m_manage.add(r);
    }
    send_message(identity, manage_book::message(r));
}

std::vector<manage_answer> mediator::manage_answers() const {
    std::lock_guard g(m_mu);
    return m_manage.answers();
}

std::vector<link_info> mediator::links() const {
    std::lock_guard g(m_mu);
    // Closed links come first, then the present ones, so a client that connected again can appear
    // more than once.
    std::vector<link_info> out = m_closed;
    for (const auto& [k, l] : m_links)
        out.push_back(l->info());
    return out;
}

std::map<uint32_t, account> mediator::accounts() const {
    std::lock_guard g(m_mu);
    return m_accounts.all();
}

void mediator::add_account(account a) {
    std::lock_guard g(m_mu);
    m_accounts.put(std::move(a));
}

// The record must be a zero byte, the modulus and the exponent, with both non-empty and nothing
// after them. A record that breaks this gives false and adds no account.
bool mediator::add_account(uint32_t identity, const bytes& public_record, const bytes& nickname) {
    account a;
    a.identity = identity;
    a.public_record = public_record;
    a.nickname = nickname;
    // The reader reports unreadable input by throwing, which is turned into a plain false here.
    try {
        msg_reader r(public_record);
        if (get_u8(r) != 0)
            return false;
        a.modulus = get_blob(r);
        a.exponent = get_blob(r);
        if (!r.at_end() || a.modulus.empty() || a.exponent.empty())
            return false;
    } catch (const parser::err&) {
        return false;
    }
    add_account(std::move(a));
    return true;
}

// pred is tried before the first wait, so a timeout of 0 still checks once, and a negative timeout
// waits without end. It runs under the lock and must not call the mediator's locking members. Some
// other thread has to drive the rounds, or the state being waited for may never come.
bool mediator::wait_until(const std::function<bool(const std::vector<link_info>&,
                                                   const std::map<uint32_t, account>&)>& pred,
                          int timeout_ms) {
    // One fixed deadline for the whole call: wakes that do not satisfy pred cannot stretch the
    // waiting time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock g(m_mu);
    for (;;) {
        // Rebuilt on each pass, because the links may have changed while the wait had given up the
        // lock.
        std::vector<link_info> ls = m_closed;
        for (const auto& [k, l] : m_links)
            ls.push_back(l->info());
        if (pred(ls, m_accounts.all()))
            return true;
        if (timeout_ms < 0)
            m_cv.wait(g);
        else if (m_cv.wait_until(g, deadline) == std::cv_status::timeout)
            return false;
    }
}

// count is the total since the server was made, not the number of new answers, because answers are
// only ever added.
bool mediator::wait_manage_answers(size_t count, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock g(m_mu);
    while (m_manage.answers().size() < count) {
        if (timeout_ms < 0)
            m_cv.wait(g);
        else if (m_cv.wait_until(g, deadline) == std::cv_status::timeout)
            return false;
    }
    return true;
}

bool mediator::wait_online(uint32_t identity, int timeout_ms) {
    return wait_until(
        [identity](const std::vector<link_info>& ls, const std::map<uint32_t, account>&) {
            for (const auto& l : ls)
                if (l.identity == identity && l.at == link_info::phase::online)
                    return true;
            return false;
        },
        timeout_ms);
}

// The link has no socket and is not put in m_links, so rounds and for_links do not reach it; feed
// and take_output drive it instead. The mediator must outlive this object, which keeps a reference
// to it.
detached_link::detached_link(mediator& m) : m_med(m) {
    std::lock_guard g(m.m_mu);
    m_link = std::make_unique<link>(m, m.m_next_key++, unique_fd(), endpoint{});
}

// The link is closed and destroyed under the lock, like all other work on it, because it shares
// the mediator's state.
detached_link::~detached_link() {
    std::lock_guard g(m_med.m_mu);
    m_link->close("detached link ends");
    m_link.reset();
}

void detached_link::feed(std::string_view client_bytes) {
    std::lock_guard g(m_med.m_mu);
    m_link->on_bytes(client_bytes);
}

// Taking the output empties the buffer, so each call returns what was sent since the last one.
bytes detached_link::take_output() {
    std::lock_guard g(m_med.m_mu);
    return m_link->take_captured();
}

link_info detached_link::info() const {
    std::lock_guard g(m_med.m_mu);
    return m_link->info();
}

} // namespace tv::med
