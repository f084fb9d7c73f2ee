// TCP tunnel sockets: the server's create, connect, accept and close commands, the answers, and
// the framing of a bound peer's datagrams.
#include "engine/tcp_tunnels.h"

#include "engine/os/tcp_tunnel_os.h"
#include "engine/protocol.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/log_throttle.h"
#include "foundation/text.h"
#include "transport/frame_io.h"
#include "transport/sock_io.h"

#include <algorithm>
#include <cerrno>
#include <string>

namespace tv {

namespace {

// The second byte of an answer. st_unknown means the ids match no socket in the tables, st_in_use
// that a connect named a socket already past its created state, and st_failed that a socket call
// failed or a create came with a nonzero second id.
constexpr uint8_t st_ok = 1, st_unknown = 0xFC, st_in_use = 0xFD, st_failed = 0xFF;
constexpr int listen_backlog = 8;
constexpr uint32_t max_rtt_items = 64; // round-trip tests one message may start
// Accepted connections a listener keeps while they wait for the server's verdict. Anyone who can
// reach the port can connect; the server pairs one of them.
constexpr size_t max_unpaired = 16;

// Connections refused beyond max_unpaired: a stranger can cause one per connect.
log_throttle g_log_unpaired{1};

// The common head of the answers: type, status, then the socket's two ids. Callers may append to
// it, as on_create does with the address and port after st_ok, and only then.
bytes answer(uint8_t type, uint8_t status, uint32_t first, uint32_t second) {
    bytes m(1, char(type));
    put_u8(m, status);
    put_u32(m, first);
    put_u32(m, second);
    return m;
}

// Each command handler calls this after its last field and before it touches a socket or a table,
// so a message with bytes left over is thrown out with nothing changed.
void end_reader(msg_reader& r) {
    if (!r.at_end())
        throw parser::err{};
}

std::string addr_text(uint32_t ip, uint16_t port) {
    return ip_to_str(ip) + ":" + std::to_string(port);
}

} // namespace

// A listening socket of the server role: accepted connections wait in its set until the server
// pairs them (message 51). Loop 1.
struct tcp_tunnels::listener final : public fdl_handler {
    // Takes over fd but does not register it: on_create calls fdl_add once the object exists. From
    // here on the destructor closes the descriptor, also when fdl_add fails.
    listener(tcp_tunnels& t, uint32_t f, uint32_t s, int fd) : owner(t), first(f), second(s) {
        entry.handler = this;
        entry.loop = 1;
        entry.socket = fd;
        entry.interest = fdl_readable;
    }
    // The entry leaves the loop before the descriptor is closed. In the other order the system
    // could give the number to a new socket while the loop still watched it for this listener. The
    // links still in accepted are destroyed after this body, so they close after the listening
    // socket.
    ~listener() override {
        fdl_remove(entry);
        tcp_tunnel_close(entry.socket);
    }
    void on_event(fdl_entry&, uint32_t bits) override {
        if (bits & fdl_readable)
            owner.accept_on(*this);
    }

    tcp_tunnels& owner;
    const uint32_t first, second;
    fdl_entry entry;
    std::map<key, std::unique_ptr<tcp_link>> accepted;
};

// ---- tcp_link ----

tcp_link::~tcp_link() {
    // Once a stack is built, top holds the socket, and closing goes through its outermost layer.
    // Until then the plain descriptor is still this link's own and is closed directly.
    log_printf("tcp: closing %lu.%lu socket\n", (unsigned long)first, (unsigned long)second);
    if (top)
        top->close();
    else
        tcp_tunnel_close(fd);
}

void tcp_link::send_frame(std::string_view wire) {
    fdl_assert_held(1, "tcp_link::send_frame");
    // A frame sent too early or too late is dropped without a sign to the caller. The framed test
    // matters because until frame_for_peer has run, top is the bare stream and the bytes would go
    // out without frame boundaries.
    if (top && state == tcp_link_ready && framed)
        top->write(wire);
}

void tcp_link::on_ready() {
    fdl_assert_held(1, "tcp_link::on_ready");
    log_printf("tcp: %08x client sock, ready\n", unsigned(uintptr_t(this)));
    m_owner.link_ready(*this);
}

void tcp_link::on_read(bytes& data) {
    fdl_assert_held(1, "tcp_link::on_read");
    // This comes first because a round-trip test is neither framed nor bound to a peer: the test
    // below would throw its answer away.
    if (rtt) {
        m_owner.link_rtt(*this, data);
        return;
    }
    // Before the binding a connecting socket is unframed: what arrives then belongs to nobody.
    if (framed && peer_id != 0 && state == tcp_link_ready)
        m_owner.link_frame(*this, data);
}

void tcp_link::on_close() {
    fdl_assert_held(1, "tcp_link::on_close");
    log_printf("tcp: %08x client sock, close\n", unsigned(uintptr_t(this)));
    m_owner.link_down(*this, "close", nullptr, 0);
}

void tcp_link::on_error(const char* tag, int32_t code) {
    fdl_assert_held(1, "tcp_link::on_error");
    log_printf("tcp: %08x client sock, error(%s, %d)\n", unsigned(uintptr_t(this)), tag, code);
    m_owner.link_down(*this, "error", tag, code);
}

void tcp_link::proxy_address(uint32_t& ip, uint16_t& port) {
    ip = proxy.addr;
    port = proxy.port;
}

void tcp_link::proxy_dest(std::string& host, uint16_t& port) {
    host = proxy_dest_host;
    port = proxy_dest_port;
    log_printf("tcp: %08x client sock, proxy_dest %s:%d\n", unsigned(uintptr_t(this)), host.c_str(),
               int(port));
}

// With tried at 0 the answer is the scheme saved in proxy; with any other value of tried it is 0,
// so the same scheme is not offered a second time. The value of offered is only logged.
uint8_t tcp_link::proxy_auth(uint8_t offered, uint8_t tried) {
    // The scheme that got the server connection through, once: the socket is given to the pipe,
    // which cannot connect again after a refusal.
    const uint8_t scheme = tried == 0 ? proxy.scheme : 0;
    log_printf("tcp: %08x client sock, proxy_auth %02x, %02x -> %02x\n", unsigned(uintptr_t(this)),
               tried, offered, scheme);
    return scheme;
}

// ---- tcp_tunnels ----

tcp_tunnels::tcp_tunnels(tcp_tunnels_host& host) : m_h(host) {}

tcp_tunnels::~tcp_tunnels() { shutdown(); }

// Ids start at 1 and skip 0 when the counter wraps: 0xFFFFFFFF is followed by 1. Zero must stay
// free because on_connect reads a second id of 0 as a request for a new socket. Loop 1's lock
// guards the counter.
uint32_t tcp_tunnels::next_id() {
    fdl_assert_held(1, "tcp_tunnels::next_id");
    // Never a descriptor: the system hands a closed descriptor's number out again at once, while
    // the server may still name the old socket.
    if (++m_next == 0)
        m_next = 1;
    return m_next;
}

// The way from loop 1 to the server: link callbacks queue here and drain sends on loop 0, in the
// order queued. The lock is let go before the wake, so the woken loop does not have to wait for
// it. Handlers already on loop 0 call tt_send_server directly.
void tcp_tunnels::post(bytes msg) {
    {
        mutex_guard g(m_out_lock);
        m_out.push_back(std::move(msg));
    }
    m_h.tt_wake();
}

// The server picks first and this side picks second, so a request that already carries a second id
// is refused. Each path past end_reader sends exactly one tcp_created answer, and the failing ones
// leave no socket behind.
void tcp_tunnels::on_create(msg_reader& r) {
    fdl_assert_on_loop(0, "tcp_tunnels::on_create");
    const uint32_t first = get_u32(r);
    const uint32_t second = get_u32(r);
    const uint8_t role = get_u8(r);
    end_reader(r);
    log_printf("tcp: h15_create(%lu.%lu), %s\n", (unsigned long)first, (unsigned long)second,
               role ? "server" : "client");
    if (second != 0) {
        m_h.tt_send_server(answer(msg::tcp_created, st_failed, first, second));
        return;
    }
    const uint32_t local = m_h.tt_local_addr();
    int err = 0;
    int fd = -1;
    // A listening socket takes the fixed port when it can, and any port when that one is taken.
    if (const uint16_t fixed = role ? m_h.tt_listen_port() : 0) {
        // Skipped when fixed is 0, which is the case for a client socket or when the host gives no
        // port. A failure here leaves fd negative, so the next step tries again with port 0; err
        // is logged now because that try may overwrite it.
        fd = tcp_tunnel_socket(local, fixed, err);
        if (fd < 0)
            log_printf("tcp: bind(%s, h15) failed with %d\n", addr_text(local, fixed).c_str(), err);
    }
    if (fd < 0)
        fd = tcp_tunnel_socket(local, 0, err);
    if (fd < 0) {
        log_printf("tcp: bind(%s, h15) failed with %d\n", addr_text(local, 0).c_str(), err);
        m_h.tt_send_server(answer(msg::tcp_created, st_failed, first, 0));
        return;
    }
    uint32_t ip = 0;
    uint16_t port = 0;
    // With port 0 the system picks the port, so the real one must be read back before it can be
    // reported to the server.
    if (!socket_local_address(fd, ip, port)) {
        log_printf("tcp: getsockname(h15) failed with %d\n", errno);
        tcp_tunnel_close(fd);
        m_h.tt_send_server(answer(msg::tcp_created, st_failed, first, 0));
        return;
    }
    if (role) {
        if (int e = tcp_tunnel_listen(fd, listen_backlog)) {
            log_printf("tcp: listen(%s) failed with %d\n", addr_text(ip, port).c_str(), e);
            tcp_tunnel_close(fd);
            m_h.tt_send_server(answer(msg::tcp_created, st_failed, first, 0));
            return;
        }
    }
    uint32_t id = 0;
    {
        // One hold of the lock covers taking the id, registering and the table entry. Loop 1 may
        // accept as soon as it is released, and link_ready then looks for this listener in
        // m_servers.
        fdl_guard loop1(1);
        id = next_id(); // loop 1 takes ids too, for the connections it accepts
        if (role) {
            auto ls = std::make_unique<listener>(*this, first, id, fd);
            log_printf("tcp: %08x server sock, fd %lu.%lu, %s\n", unsigned(uintptr_t(ls.get())),
                       (unsigned long)first, (unsigned long)id, addr_text(ip, port).c_str());
            if (fdl_add(ls->entry) != 0) {
                m_h.tt_send_server(answer(msg::tcp_created, st_failed, first, 0));
                return; // the listener closes the socket
            }
            m_servers[{first, id}] = std::move(ls);
        } else {
            auto l = std::make_unique<tcp_link>(*this, first, id);
            l->fd = fd;
            log_printf("tcp: %08x client sock, fd %lu.%lu, %s\n", unsigned(uintptr_t(l.get())),
                       (unsigned long)first, (unsigned long)id, addr_text(ip, port).c_str());
            // A new id normally finds an empty slot, and destroy ignores the null that comes out
            // of it. If the counter has wrapped onto a living link, that link is unbound and
            // closed in favour of the new one.
            destroy(std::exchange(m_clients[{first, id}], std::move(l)));
        }
    }
    // Sent from loop 0 before this handler returns. Connections accepted in the meantime are
    // announced through post and drain, which also needs loop 0, so the server learns of the
    // listener before it hears of its connections.
    bytes m = answer(msg::tcp_created, st_ok, first, id);
    put_u32(m, ip);
    put_u16(m, port);
    m_h.tt_send_server(m);
}

void tcp_tunnels::on_connect(msg_reader& r) {
    fdl_assert_on_loop(0, "tcp_tunnels::on_connect");
    const uint32_t first = get_u32(r);
    const uint32_t second = get_u32(r);
    const uint32_t ip = get_u32(r);
    const uint16_t port = get_u16(r);
    const uint8_t direct = get_u8(r);
    end_reader(r);
    log_printf("tcp: h15_connect(%lu.%lu, %s) ..\n", (unsigned long)first, (unsigned long)second,
               addr_text(ip, port).c_str());
    // Held to the end: the link's callbacks run under loop 1, so none of them can see the link
    // half set up.
    fdl_guard loop1(1);
    tcp_link* l = nullptr;
    uint32_t id = second;
    if (second == 0) {
        int err = 0;
        int fd = tcp_tunnel_socket(m_h.tt_local_addr(), 0, err);
        if (fd < 0) {
            log_printf("tcp: bind(%s, h15) failed with %d\n",
                       addr_text(m_h.tt_local_addr(), 0).c_str(), err);
            m_h.tt_send_server(answer(msg::tcp_connected, st_failed, first, second));
            return;
        }
        // From here the answers carry the new id. A connect for 7.0 that gets id 12 is answered as
        // 7.12, while the bind failure above still answers 7.0 because no socket exists.
        id = next_id();
        auto nl = std::make_unique<tcp_link>(*this, first, id);
        nl->fd = fd;
        l = nl.get();
        log_printf("tcp: %08x created client socket %lu.%lu\n", unsigned(uintptr_t(l)),
                   (unsigned long)first, (unsigned long)id);
        m_clients[{first, id}] = std::move(nl);
    } else {
        auto it = m_clients.find({first, second});
        if (it == m_clients.end()) {
            log_printf("tcp: not found\n");
            m_h.tt_send_server(answer(msg::tcp_connected, st_unknown, first, second));
            return;
        }
        l = it->second.get();
        // A link can be connected once. Further down the descriptor moves into the stack and the
        // state moves on, so a repeated connect for the same ids ends here and leaves the running
        // one alone.
        if (l->state != tcp_link_created || l->fd < 0) {
            log_printf("tcp: already in use\n");
            m_h.tt_send_server(answer(msg::tcp_connected, st_in_use, first, second));
            return;
        }
    }
    // Where the server connection goes through the proxy, so do the tunnels the server does not
    // mark direct.
    tcp_proxy_route route;
    l->via_proxy = !direct && m_h.tt_proxy(route);
    if (l->via_proxy) {
        // Copied into the link before the stack is opened, because proxy_address, proxy_dest and
        // proxy_auth answer from these fields.
        l->proxy = route;
        l->proxy_dest_host = ip_to_str(ip);
        l->proxy_dest_port = port;
    }
    const uint32_t to_ip = l->via_proxy ? route.addr : ip;
    const uint16_t to_port = l->via_proxy ? route.port : port;
    if (int e = tcp_tunnel_connect(l->fd, to_ip, to_port)) {
        log_printf("tcp: connect() failed with %d\n", e);
        // The link stays in m_clients, still in its created state and holding its descriptor, so
        // the server can name this id in another connect or in a close.
        m_h.tt_send_server(answer(msg::tcp_connected, st_failed, first, id));
        return;
    }
    fdl_entry* entry = nullptr;
    // Ownership of the descriptor passes to the sock_io. The -1 left behind keeps the link from
    // using or closing it a second time.
    sock_io* s = sock_io_new(std::exchange(l->fd, -1), &entry);
    entry->loop = 1;
    l->top = l->via_proxy ? static_cast<io*>(proxy_pipe_new(l, s)) : s;
    // The destination the server named, also when the socket itself is connected to the proxy.
    l->remote_addr = ip;
    l->remote_port = port;
    log_printf("tcp: %08x client sock, fd %lu.%lu connecting .. %s\n", unsigned(uintptr_t(l)),
               (unsigned long)first, (unsigned long)id, l->via_proxy ? "(via proxy)" : "");
    // The state must change before open: link_ready ignores a link that is not connecting, so a
    // ready reported from within open would otherwise be lost.
    l->state = tcp_link_connecting;
    l->top->open(l);
}

// The server's verdict on a connection announced by tcp_accepted. Only 1 moves it into m_clients,
// where pending can find it for a peer; any other value closes it. No answer goes back in either
// case.
void tcp_tunnels::on_accept(msg_reader& r) {
    fdl_assert_on_loop(0, "tcp_tunnels::on_accept");
    const uint8_t verdict = get_u8(r);
    const uint32_t sf = get_u32(r), ss = get_u32(r), cf = get_u32(r), cs = get_u32(r);
    end_reader(r);
    log_printf("tcp: h15_accept(%lu.%lu, %lu.%lu) <- %u\n", (unsigned long)sf, (unsigned long)ss,
               (unsigned long)cf, (unsigned long)cs, verdict);
    // accept_on gives each connection its listener's first id, so two different values cannot name
    // a real pair.
    if (sf != cf) {
        log_printf("tcp: unrelated sockets\n");
        return;
    }
    fdl_guard loop1(1);
    auto ls = m_servers.find({sf, ss});
    if (ls == m_servers.end()) {
        log_printf("tcp: unknown srv socket\n");
        return;
    }
    auto c = ls->second->accepted.find({cf, cs});
    if (c == ls->second->accepted.end()) {
        log_printf("tcp: unknown cli socket\n");
        return;
    }
    std::unique_ptr<tcp_link> l = std::move(c->second);
    ls->second->accepted.erase(c);
    if (verdict != 1) {
        destroy(std::move(l));
        return;
    }
    // The link no longer belongs to a listener's waiting set, and closing that listener will not
    // touch it. Its accepted flag stays set, so link_down sends no tcp_connected failure for it.
    l->listener = 0;
    destroy(std::exchange(m_clients[{cf, cs}], std::move(l)));
}

void tcp_tunnels::on_close(msg_reader& r) {
    fdl_assert_on_loop(0, "tcp_tunnels::on_close");
    const uint32_t first = get_u32(r), second = get_u32(r);
    end_reader(r);
    log_printf("tcp: h15_close(%lu.%lu)\n", (unsigned long)first, (unsigned long)second);
    uint8_t status = st_ok;
    {
        fdl_guard loop1(1);
        if (auto it = m_clients.find({first, second}); it != m_clients.end()) {
            log_printf("tcp: client sock, closed\n");
            // Taken out of the table before destroy, so a lookup made while the peer is being
            // unbound no longer finds the link.
            auto l = std::move(it->second);
            m_clients.erase(it);
            destroy(std::move(l));
        } else if (auto s = m_servers.find({first, second}); s != m_servers.end()) {
            log_printf("tcp: server sock, closed, had %d unused\n",
                       int(s->second->accepted.size()));
            // The listener lives until the end of this branch, so its set can be walked while the
            // links are moved out and destroyed. Connections already paired sit in m_clients and
            // stay open.
            auto ls = std::move(s->second);
            m_servers.erase(s);
            for (auto& [k, l] : ls->accepted)
                destroy(std::move(l));
        } else {
            log_printf("tcp: not found\n");
            status = st_unknown;
        }
    }
    m_h.tt_send_server(answer(msg::tcp_closed, status, first, second));
}

void tcp_tunnels::on_echo_request(msg_reader& r) {
    fdl_assert_on_loop(0, "tcp_tunnels::on_echo_request");
    struct item {
        uint32_t addr;
        uint16_t port;
        uint32_t echo_id, probe_id;
    };
    std::vector<item> items;
    const uint32_t n = get_count(r);
    for (uint32_t i = 0; i < n; ++i) {
        item it{};
        it.addr = get_u32(r);
        it.port = get_u16(r);
        it.echo_id = get_u32(r);
        it.probe_id = get_u32(r);
        items.push_back(it);
    }
    end_reader(r);
    log_printf("ses: h15_ereq, %u items\n", n);
    // Through the proxy whenever the server connection goes through it.
    tcp_proxy_route route;
    const bool via_proxy = m_h.tt_proxy(route);
    fdl_guard loop1(1);
    // Spent by failed connects too. Of 100 items the first 64 are tried; at the 65th the budget is
    // 0 and the rest are left without an answer.
    uint32_t budget = max_rtt_items;
    for (const item& it : items) {
        if (budget-- == 0)
            break;
        int err = 0;
        int fd = tcp_tunnel_socket(m_h.tt_local_addr(), 0, err);
        if (fd < 0) {
            log_printf("tcp: bind(%s, h15) failed with %d\n",
                       addr_text(m_h.tt_local_addr(), 0).c_str(), err);
            // A failure to make a local socket does not depend on the item, so the remaining ones
            // are given up. A failed connect below concerns one destination, and the loop goes on
            // to the next.
            break;
        }
        const uint32_t id = next_id();
        // Tests share m_clients with the tunnels, under a first id of 0.
        auto l = std::make_unique<tcp_link>(*this, 0, id);
        l->rtt = true;
        l->echo_value = it.echo_id;
        l->expected_back = it.probe_id;
        l->remote_addr = it.addr;
        l->remote_port = it.port;
        l->via_proxy = via_proxy;
        if (via_proxy) {
            l->proxy = route;
            l->proxy_dest_host = ip_to_str(it.addr);
            l->proxy_dest_port = it.port;
        }
        if (int e = tcp_tunnel_connect(fd, via_proxy ? route.addr : it.addr,
                                       via_proxy ? route.port : it.port)) {
            log_printf("tcp: connect() failed with %d\n", e);
            // The link was never given this descriptor, so it has to be closed here.
            tcp_tunnel_close(fd);
            continue;
        }
        fdl_entry* entry = nullptr;
        sock_io* s = sock_io_new(fd, &entry);
        entry->loop = 1;
        l->top = via_proxy ? static_cast<io*>(proxy_pipe_new(l.get(), s)) : s;
        l->state = tcp_link_connecting;
        log_printf("tcp: %08x client sock, fd %lu.%lu %s\n", unsigned(uintptr_t(l.get())), 0ul,
                   (unsigned long)id, via_proxy ? "(via proxy)" : "");
        // The table takes the owning pointer before open, since open may call back at once. The
        // object itself does not move, so raw stays good.
        tcp_link* raw = l.get();
        destroy(std::exchange(m_clients[{0, id}], std::move(l)));
        raw->top->open(raw);
    }
    log_printf("ses: on_tcp_ereq done\n");
}

void tcp_tunnels::link_rtt(tcp_link& l, bytes& data) {
    if (l.state != tcp_link_ready)
        return;
    // The answer may come in pieces: four bytes make it whole.
    l.rtt_got += data;
    if (l.rtt_got.size() < 4)
        return;
    // The id sent comes back; a server that answers with the probe id is served too.
    const uint32_t back = l.rtt_got.size() == 4 ? load_be32(l.rtt_got.data()) : 0;
    // An echo_value of 0x01020304 may return as 01 02 and then 03 04, which together match. More
    // than four bytes fail with code 1, four bytes that match neither id with code 2.
    if (l.rtt_got.size() != 4 || (back != l.echo_value && back != l.expected_back)) {
        link_down(l, "error", "rtt_error", l.rtt_got.size() != 4 ? 1 : 2);
        return;
    }
    bytes m(1, char(msg::tcp_rtt));
    put_u32(m, l.echo_value);
    // The added 1 keeps a reply within the same millisecond from being reported as 0: it gives 1,
    // and 25 ms gives 26.
    put_u32(m, uint32_t(clock_ms() - l.rtt_start) + 1);
    // Closed now, so that later data is ignored and a following close or error does not queue the
    // test for removal again.
    l.state = tcp_link_closed;
    {
        // The link is only queued, not destroyed, because this runs inside its own read callback;
        // drain removes it on loop 0. The scope ends before post, which takes the same lock.
        mutex_guard g(m_out_lock);
        m_rtt_done.push_back(&l);
    }
    post(std::move(m));
}

// Callers hold loop 1's lock. The host unbinds the peer while the link still exists; the link dies
// when this function returns. A null link is accepted, as exchanging into an empty table slot
// yields one.
void tcp_tunnels::destroy(std::unique_ptr<tcp_link> l, bool ask_again) {
    if (!l)
        return;
    if (uint32_t id = l->peer_id.load())
        m_h.tt_unbind(id, *l, ask_again);
}

// Finds a link that is connected and waits for a peer. An accepted connection shows up only after
// on_accept has moved it into m_clients.
tcp_link* tcp_tunnels::pending(uint32_t first, uint32_t second) {
    fdl_assert_held(1, "tcp_tunnels::pending");
    auto it = m_clients.find({first, second});
    if (it == m_clients.end())
        return nullptr;
    tcp_link* l = it->second.get();
    return l->state == tcp_link_ready && l->peer_id == 0 ? l : nullptr;
}

// Needs a link whose stack is open, such as one from pending. The order is fixed: the relay's four
// raw bytes, then the framing layer on top, then reading again, which link_ready had paused.
// Resuming earlier would pass the peer's first frames on as unframed bytes.
void tcp_tunnels::frame_for_peer(tcp_link& l, bool relayed, uint32_t remote_spi) {
    fdl_assert_held(1, "tcp_tunnels::frame_for_peer");
    if (l.framed)
        return; // an accepted connection: framed from the start, and never relayed
    if (relayed) {
        // The relay pairs the two ends by the SPI each end's datagrams carry, sent before any
        // frame.
        char pre[4];
        store_be32(pre, remote_spi);
        l.top->write(std::string_view(pre, 4));
    }
    l.top = frame_io_new(l.top, tcp_max_frame, true);
    l.framed = true;
    // If this open reports ready again, nothing happens: link_ready acts only on a connecting
    // link.
    l.top->open(&l);
    l.top->resume_read();
}

// One readable event may stand for several connections, so this accepts until none is left or
// accept fails.
void tcp_tunnels::accept_on(listener& ls) {
    for (;;) {
        uint32_t ip = 0;
        uint16_t port = 0;
        int fd = tcp_tunnel_accept(ls.entry.socket, ip, port);
        if (fd < 0)
            return;
        // With 16 waiting, the next one is still accepted and then closed, which takes it out of
        // the system's queue. It gets no id and the server never hears of it.
        if (ls.accepted.size() >= max_unpaired) {
            if (auto v = g_log_unpaired.allow(clock_ms())) {
                log_printf("tcp: accept(%lu): %u connections wait for pairing, %s refused\n",
                           (unsigned long)ls.second, unsigned(ls.accepted.size()),
                           addr_text(ip, port).c_str());
                log_held("tcp: ", v.held);
            }
            tcp_tunnel_close(fd);
            continue;
        }
        const uint32_t id = next_id();
        log_printf("tcp: accept(%lu) -> %lu, %s\n", (unsigned long)ls.second, (unsigned long)id,
                   addr_text(ip, port).c_str());
        auto l = std::make_unique<tcp_link>(*this, ls.first, id);
        l->listener = ls.second;
        l->accepted = true;
        l->remote_addr = ip;
        l->remote_port = port;
        l->state = tcp_link_connecting;
        fdl_entry* entry = nullptr;
        sock_io* s = sock_io_new(fd, &entry);
        entry->loop = 1;
        l->top = frame_io_new(s, tcp_max_frame, true);
        l->framed = true;
        tcp_link* raw = l.get();
        // Stored before open, as a callback from open must find the link in place and its state
        // already connecting.
        ls.accepted[{ls.first, id}] = std::move(l);
        raw->top->open(raw);
    }
}

void tcp_tunnels::link_ready(tcp_link& l) {
    log_printf("tcp: %08x on_tcp_ready, state %d\n", unsigned(uintptr_t(&l)), int(l.state.load()));
    if (l.state != tcp_link_connecting)
        return;
    l.state = tcp_link_ready;
    if (l.rtt) {
        char v[4];
        store_be32(v, l.echo_value);
        // Taken before the write, so the measured time includes the sending.
        l.rtt_start = clock_ms();
        l.top->write(std::string_view(v, 4));
        return;
    }
    if (l.accepted) {
        uint32_t ip = 0;
        uint16_t port = 0;
        // The local end of the connection, as the server reaches this client.
        for (auto& [k, ls] : m_servers)
            if (ls->second == l.listener)
                socket_local_address(ls->entry.socket, ip, port);
        // The ids go out as listener pair, then connection pair, the order in which on_accept
        // reads them back after its verdict. Address and port stay 0 when the listener is not
        // found.
        bytes m(1, char(msg::tcp_accepted));
        put_u32(m, l.first);
        put_u32(m, l.listener);
        put_u32(m, l.first);
        put_u32(m, l.second);
        put_u32(m, ip);
        put_u16(m, port);
        post(std::move(m));
        return;
    }
    // The stream stays unread until a peer is bound: its first bytes are that peer's frames.
    l.top->pause_read();
    post(answer(msg::tcp_connected, st_ok, l.first, l.second));
}

void tcp_tunnels::link_down(tcp_link& l, const char*, const char* tag, int32_t code) {
    // Reading the old state and closing are one atomic step, so a close that follows an error sees
    // tcp_link_closed and neither answers the server nor queues a test twice.
    const uint8_t was = l.state.exchange(tcp_link_closed);
    if (l.rtt) {
        if (was != tcp_link_closed) {
            log_printf("tcp: round-trip test %lu failed (%s, %d)\n", (unsigned long)l.second,
                       tag ? tag : "close", code);
            {
                mutex_guard g(m_out_lock);
                m_rtt_done.push_back(&l);
            }
            m_h.tt_wake();
        }
        return;
    }
    // Only a connect still under way is owed a failure answer: a ready link was already answered
    // with st_ok, and an accepted one was never asked for by tcp_connected.
    if (was == tcp_link_connecting && !l.accepted)
        post(answer(msg::tcp_connected, st_failed, l.first, l.second));
    if (uint32_t id = l.peer_id.load()) {
        {
            mutex_guard g(m_out_lock);
            // The link is only noted here, with the peer it carried. drain checks both again,
            // since either may have changed by the time loop 0 runs.
            m_lost.emplace_back(id, &l);
        }
        m_h.tt_wake();
    }
}

// Sends what loop 1 has queued, removes finished tests and returns the lost peers for the caller
// to deal with. The queues are swapped out first, so m_out_lock is not held while sending.
std::vector<std::pair<uint32_t, tcp_link*>> tcp_tunnels::drain() {
    fdl_assert_on_loop(0, "tcp_tunnels::drain");
    std::vector<bytes> out;
    std::vector<std::pair<uint32_t, tcp_link*>> lost;
    std::vector<tcp_link*> tests;
    {
        mutex_guard g(m_out_lock);
        out.swap(m_out);
        lost.swap(m_lost);
        tests.swap(m_rtt_done);
    }
    for (auto& m : out)
        m_h.tt_send_server(m);
    if (!tests.empty()) {
        // A round-trip test's socket goes as soon as the test is over.
        fdl_guard loop1(1);
        for (tcp_link* t : tests)
            for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
                if (it->second.get() == t) {
                    // Moved out before the erase, so the link is destroyed at the end of this
                    // block, when the table no longer holds it.
                    auto gone = std::move(it->second);
                    m_clients.erase(it);
                    break;
                }
    }
    if (lost.empty())
        return lost;
    // Only links that still exist and still carry that peer.
    fdl_guard loop1(1);
    // A queued pointer may belong to a link that is gone, so it is compared and never followed.
    // The peer id must match as well, because a new link can sit at the same address or the link
    // may have been given another peer.
    std::vector<std::pair<uint32_t, tcp_link*>> live;
    for (auto& [id, lp] : lost)
        for (auto& [k, l] : m_clients)
            if (l.get() == lp && l->peer_id == id)
                live.emplace_back(id, lp);
    return live;
}

void tcp_tunnels::delay_close() {
    // Only loop 0 changes the client table, and a link's state and peer are atomic: the look runs
    // on every pass without loop 1's lock, which is taken only when there is something to close.
    auto closed = [](const tcp_link& l) {
        return l.state == tcp_link_closed && !l.rtt && l.peer_id == 0;
    };
    if (std::none_of(m_clients.begin(), m_clients.end(),
                     [&](const auto& e) { return closed(*e.second); }))
        return;
    fdl_guard loop1(1);
    // Keeps the links alive until their entries in m_lost are gone. Locals are destroyed in
    // reverse order, so m_out_lock is released first, then the links close, still under loop 1's
    // lock. With no peer bound there is nothing to unbind, so destroy is not needed.
    std::vector<std::unique_ptr<tcp_link>> doomed;
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        tcp_link& l = *it->second;
        // A round-trip test goes with drain(); a link still naming a peer waits until that peer
        // has heard of the loss.
        if (closed(l)) {
            log_printf("tcp: delay-closing %lu.%lu\n", (unsigned long)l.first,
                       (unsigned long)l.second);
            doomed.push_back(std::move(it->second));
            it = m_clients.erase(it);
        } else {
            ++it;
        }
    }
    if (doomed.empty())
        return;
    // A loss reported for one of them is stale now.
    mutex_guard g(m_out_lock);
    for (const auto& d : doomed)
        std::erase_if(m_lost, [&](const auto& e) { return e.second == d.get(); });
}

// May run more than once: the destructor calls it too, and a second run finds both tables empty
// and returns.
void tcp_tunnels::shutdown() {
    fdl_guard loop1(1);
    if (m_clients.empty() && m_servers.empty())
        return;
    log_printf("tcp: closing %d client and %d server sockets\n", int(m_clients.size()),
               int(m_servers.size()));
    // Moved into locals so that the tables are already empty while tt_unbind runs. A moved-from
    // map is valid but its content is not specified, hence the clear calls.
    auto clients = std::move(m_clients);
    auto servers = std::move(m_servers);
    m_clients.clear();
    m_servers.clear();
    // Passes ask_again as false, unlike the closes made while running. The listeners and their
    // sockets go when servers leaves scope, still under loop 1's lock.
    for (auto& [k, l] : clients)
        destroy(std::move(l), false);
    for (auto& [k, ls] : servers)
        for (auto& [k2, l] : ls->accepted)
            destroy(std::move(l), false);
}

} // namespace tv
