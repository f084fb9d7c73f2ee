// Header-only fakes of what the session depends on (settings, keys, server channel, adapter),
// shared by the engine's unit tests and its fuzz targets.
#pragma once

#include "engine/login.h"
#include "engine/protocol.h"
#include "engine/session_settings.h"
#include "engine/tap.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tv::test {

// Backs the session's settings, keys, server association and adapter with plain public fields, so
// a test sets up a case by assigning values and later reads back what the session stored.
// fake_keys hands out clear_sa associations and keeps a pointer to the newest, through which a
// test can reach into a running session. lock_watch works apart from these: it registers with a
// tap_lock and compares text pictures of guarded state at the outermost lock and unlock. Its probe
// must be set before arm() is called.
struct fake_settings : session_settings {
    uint32_t mask = 1, last = 0, id = 0, bits_ = 0x1A3004, bind = 0, rate_tx_ = 0, rate_rx_ = 0;
    bytes host = "127.0.0.1", pattern = "ssl-%02d.example.net", ssl_host, proxy;
    uint16_t port = 12975, sslport = 443, proxyport = 8080, udpport = 0;
    bool autologin = false, retry_disc = false, obf = false, pauto = true, upnp_ = false,
         fixudp = false, noudp = false, service = false;
    int saves = 0;
    uint32_t peer_bits_v = 0; // PeerBits
    uint32_t peer_bits() override { return peer_bits_v; }

    uint32_t conn_mask() override { return mask; }
    uint32_t conn_last() override { return last; }
    void set_conn_last(uint32_t m) override { last = m; }
    bytes server_host() override { return host; }
    uint16_t server_port() override { return port; }
    bytes ssl_host_pattern() override { return pattern; }
    uint16_t ssl_port() override { return sslport; }
    void set_current_ssl_host(const bytes& h) override { ssl_host = h; }
    bytes current_ssl_host() override { return ssl_host; }
    bool proxy_auto() override { return pauto; }
    // With SrvProxyAuto on, the proxy is the one discovery reported, as the configuration does.
    bytes proxy_host() override { return pauto && discovered ? *discovered : proxy; }
    // Tests the same condition as proxy_host(), so host and port come from the same source. With
    // pauto on and 3128 discovered this gives 3128; before any discovery, or with pauto off, it
    // gives proxyport.
    uint16_t proxy_port() override { return pauto && discovered ? discovered_port : proxyport; }
    // Unset means that no discovery has reported yet. An empty host that was reported still counts
    // as discovered, so it hides the configured proxy and its port.
    std::optional<bytes> discovered;
    uint16_t discovered_port = 0;
    void set_discovered_proxy(const bytes& h, uint16_t p) override {
        discovered = h;
        discovered_port = p;
    }
    bytes proxy_user_, proxy_pass_;
    bytes proxy_user() override { return proxy_user_; }
    bytes proxy_password() override { return proxy_pass_; }
    uint32_t bind_to() override { return bind; }
    bool obfuscate() override { return obf; }
    bool auto_login() override { return autologin; }
    void set_auto_login(bool on) override { autologin = on; }
    bool retry_discovery() override { return retry_disc; }
    uint32_t identity() override { return id; }
    void set_identity(uint32_t v) override { id = v; }
    bytes nick = "nick";
    bytes nickname() override { return nick; }
    bytes build_tag() override { return "tag"; }
    bytes machine_fingerprint() override { return "machine"; }
    uint32_t bits() override { return bits_; }
    bool service_mode() override { return service; }
    bool http_proxy_ = false, http_proxy_auth_ = false;
    uint16_t http_proxy_port_ = 8080;
    bytes http_proxy_user_, http_proxy_pass_;
    bool http_proxy() override { return http_proxy_; }
    uint16_t http_proxy_port() override { return http_proxy_port_; }
    bool http_proxy_auth() override { return http_proxy_auth_; }
    bytes http_proxy_user() override { return http_proxy_user_; }
    bytes http_proxy_pass() override { return http_proxy_pass_; }
    bool upnp() override { return upnp_; }
    bool fix_udp_port() override { return fixudp; }
    uint16_t udp_port() override { return udpport; }
    bool fix_tcp_port() override { return false; }
    bool no_udp() override { return noudp; }
    bool redmond_hack() override { return false; }
    bool log_traffic() override { return false; }
    bool block_ports = false;
    bool block_ms_ports() override { return block_ports; }
    std::function<void()> on_rate_read; // called whenever the session reads RateTx or RateRx
    uint32_t rate_tx() override {
        // The hook runs before the rate is returned, so a test that changes rate_tx_ inside it
        // affects this very read.
        if (on_rate_read)
            on_rate_read();
        return rate_tx_;
    }
    uint32_t rate_rx() override {
        if (on_rate_read)
            on_rate_read();
        return rate_rx_;
    }
    bool routed = false;
    // The two maps are independent here and nothing keeps them inverse: a test that puts 7 -> 200
    // in aliases must itself put 200 -> 7 in peer_aliases.
    std::map<uint32_t, uint32_t> aliases, peer_aliases; // alias -> peer, peer -> alias
    std::map<uint32_t, std::vector<ip_range>> routes;
    bool routed_tunneling() override { return routed; }
    std::map<uint32_t, uint32_t> alias_to_peer() override { return aliases; }
    std::map<uint32_t, uint32_t> peer_to_alias() override { return peer_aliases; }
    std::map<uint32_t, std::vector<ip_range>> peer_routes() override { return routes; }
    std::set<bytes> online_nets;
    bytes status = "here";
    std::map<uint32_t, bytes> peer_keys;
    std::map<uint32_t, peer_info> infos;
    uint32_t default_capacity = 0;
    bool online_net_has(const bytes& n) override { return online_nets.count(n) != 0; }
    void online_net_set(const bytes& n, bool on) override {
        if (on)
            online_nets.insert(n);
        else
            online_nets.erase(n);
    }
    void set_nickname(const bytes& n) override { nick = n; }
    bytes status_text() override { return status; }
    void put_peer_key(uint32_t p, const bytes& rec) override { peer_keys[p] = rec; }
    // Leaves rec untouched when the peer has no stored key, so the caller must go by the result.
    bool get_peer_key(uint32_t p, bytes& rec) override {
        auto it = peer_keys.find(p);
        if (it == peer_keys.end())
            return false;
        rec = it->second;
        return true;
    }
    // Creates the record on first lookup, and only then does `temporary` count: after a lookup of
    // 200 with true, a second one with false still finds a temporary record. The reference stays
    // good while other peers are added, since map nodes do not move, but ends with
    // erase_peer_info(p).
    peer_info& lookup_peer_info(uint32_t p, bool temporary) override {
        auto [it, made] = infos.try_emplace(p);
        if (made) {
            it->second.label_type = 0;
            it->second.temporary = temporary;
        }
        return it->second;
    }
    void erase_peer_info(uint32_t p) override { infos.erase(p); }
    // Returns a separate list in ascending order, so a caller can erase records while walking it.
    std::vector<uint32_t> peer_info_ids() override {
        std::vector<uint32_t> ids;
        for (const auto& [addr, rec] : infos)
            ids.push_back(addr);
        return ids;
    }
    uint8_t label_type = 3;
    uint8_t default_label_type() override { return label_type; }
    uint32_t nick_updated = 0;
    uint32_t nick_update() override { return nick_updated; }
    void set_nick_update(uint32_t s) override { nick_updated = s; }
    void set_default_capacity(uint32_t c) override { default_capacity = c; }
    // Only counts the requests, which lets a test check that a change asked for a save.
    void request_save() override { ++saves; }
};

// A server association that keeps frames in clear: enough to drive the state machine.
struct clear_sa : server_sa {
    bytes n_i = "client-nonce", n_r, g_r;
    bool is_keyed = false;
    uint32_t spi = 0;
    const bytes& ni() const override { return n_i; }
    bytes gi() const override { return "client-dh"; }
    const bytes& nr() const override { return n_r; }
    bytes gr() const override { return g_r; }
    // Stores both values even when it reports failure; an empty gr_ is what makes it fail.
    bool set_responder(const bytes& nr_, const bytes& gr_) override {
        n_r = nr_;
        g_r = gr_;
        return !gr_.empty();
    }
    // Assigns and returns in one step: it succeeds even if set_responder() was never called.
    bool derive() override { return is_keyed = true; }
    bool keys_take = true; // false: set_keys refuses (keying material of the wrong size)
    // A refusal also clears is_keyed, so an association that was keyed before stops being so.
    bool set_keys(const bytes&) override { return is_keyed = keys_take; }
    bool keyed() const override { return is_keyed; }
    void set_local_spi(uint32_t s) override { spi = s; }
    void protect(bytes& f) override { seal_plain_frame(f); }
    bool opens = true; // false: unprotect refuses everything (forged datagrams)
    // Does not touch the frame, so whatever protect() did to it is still there afterwards.
    bool unprotect(bytes&) override { return opens; }
};

// Signatures are "sig:" + digest from the client and "srv:" + digest from the server.
struct fake_keys : login_keys {
    bool sign_ok = true;
    bytes server_key_fingerprint() override { return "0123456789abcdef0123456789abcdef01234567"; }
    // The length is passed because the record begins with a zero byte, where a plain C string
    // would end.
    bytes client_public_record() override { return bytes("\0\x01\x05\x01\x03", 5); }
    // Fills sig even when sign_ok makes it report failure. Digest "abc" gives "sig:abc", which
    // verify_server() refuses because it wants "srv:abc"; a client signature sent back therefore
    // does not pass as the server's.
    bool sign(std::string_view d, bytes& sig) override {
        sig = "sig:" + bytes(d);
        return sign_ok;
    }
    bool verify_server(std::string_view d, std::string_view sig) override {
        return sig == "srv:" + bytes(d);
    }
    bool sa_keys_take = true;
    // Valid only while that association lives, and replaced by each new_server_sa() call.
    clear_sa* last_sa = nullptr; // the association handed out last (owned by the session)
    std::unique_ptr<server_sa> new_server_sa() override {
        auto s = std::make_unique<clear_sa>();
        // Copied at creation: changing sa_keys_take later affects only later associations. For one
        // already handed out, set last_sa->keys_take.
        s->keys_take = sa_keys_take;
        last_sa = s.get();
        return s;
    }
};

// An adapter that becomes ready when told (or at once).
struct fake_tap : tap {
    // Answers both is_ready() and address_ready(). Turning it on later calls nobody back; the
    // session sees it when it next asks.
    bool ready_at_once = true;
    uint32_t mode = 0, own = 0, server = 0, prefix = 0;
    tap_cb* cb = nullptr;
    bool enable() override { return true; }
    bool disable() override { return true; }
    bool open() override { return true; }
    void close() override {}
    bool is_ready() override { return ready_at_once; }
    void set_mode(uint32_t m) override { mode = m; }
    void set_address(uint32_t o, uint32_t s, uint32_t p) override {
        own = o, server = s, prefix = p;
    }
    void add_l3_peer(uint32_t, peer*) override {}
    void remove_l3_peers(uint32_t) override {}
    void write_ip4(uint8_t, const uint8_t*, size_t, bool) override {}
    void write_ipx(uint8_t, const uint8_t*, size_t) override {}
    bool address_ready() override { return ready_at_once; }
    void set_media_connected(bool) override {}
    void openup() override {}
    void peer_mac(const uint8_t*, uint8_t*) override {}
    void queue_size(uint32_t) override {}
    bool bind_protocols(bool) override { return false; }
    void set_l3_attr(uint32_t, uint32_t) override {}
};

// Watches a tap lock (single-threaded tests) and notices state that the packet thread reads
// changing while nobody holds the lock: probe renders that state; arm() takes the first picture,
// and every later outermost lock (and unlocked_changes() itself) compares it with the picture taken
// at the last unlock. The outermost unlock compares it with the picture at the lock, for state that
// must not change while the lock is held.
struct lock_watch : tap_lock::watcher {
    // The lock keeps a pointer to this object, so the lock must outlive the watch, and a second
    // watch on the same lock would displace the first. Copying is deleted because a copy's
    // destructor would unregister the original.
    explicit lock_watch(tap_lock& l) : m_lock(l) { m_lock.set_watcher(this); }
    ~lock_watch() override { m_lock.set_watcher(nullptr); }
    lock_watch(const lock_watch&) = delete;
    lock_watch& operator=(const lock_watch&) = delete;

    std::function<std::string()> probe;
    int depth = 0;
    int locks = 0;          // outermost locks
    int locked_changes = 0; // lock periods at whose end the state differed from their start

    // Calls probe without checking that it is set. If arm() is skipped, m_seen is still empty and
    // the first lock counts a change that never happened.
    void arm() { m_seen = probe(); }
    void on_locked(int d) override {
        // Nested locks are skipped, since the holder may be halfway through a permitted change.
        // compare() also refreshes m_seen, which becomes the starting picture for on_unlocking().
        if (d == 1) {
            compare();
            ++locks;
        }
        depth = d;
    }
    void on_unlocking(int d) override {
        // d still counts the level being released, so the outermost unlock arrives as 1 and leaves
        // depth at 0.
        depth = d - 1;
        if (d == 1 && probe) {
            std::string now = probe();
            if (now != m_seen)
                ++locked_changes;
            // Makes the state at unlock the new baseline, so changes made under the lock are not
            // later taken for unlocked ones. With "x" at lock and "y" at unlock, locked_changes
            // rises by one; if the next lock then finds "z", m_changes rises too.
            m_seen = std::move(now);
        }
    }
    int unlocked_changes() {
        // While the lock is held a difference may be legitimate, so only the count so far is
        // returned.
        if (depth == 0)
            compare();
        return m_changes;
    }

private:
    void compare() {
        if (!probe)
            return;
        std::string now = probe();
        if (now != m_seen)
            ++m_changes;
        // Moving the baseline counts each difference once. A value that changes and changes back
        // between two looks goes unnoticed.
        m_seen = std::move(now);
    }
    tap_lock& m_lock;
    std::string m_seen;
    int m_changes = 0;
};

} // namespace tv::test
