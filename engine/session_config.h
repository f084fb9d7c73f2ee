// The session's settings over the process's configuration object.
#pragma once

#include "engine/session_settings.h"
#include "engine/tap_device.h"
#include "foundation/config.h"

namespace tv {

// session_settings over a config_store; the build tag and machine fingerprint are the
// configuration's. Loop 0's thread.
class config_session_settings : public session_settings {
public:
    // Keeps a reference and copies nothing, so the store must outlive this object. The getters
    // read the store's fields at the moment of the call, so a changed setting is seen by the next
    // call.
    explicit config_session_settings(config_store& c) : m_c(c) {}

    uint32_t conn_mask() override { return m_c.srv_conn_mask; }
    uint32_t conn_last() override { return m_c.srv_conn_last; }
    // Changes the field without asking for a save. The session calls request_save itself
    // afterwards, as select_io_mode does when it sets 0.
    void set_conn_last(uint32_t mode) override { m_c.srv_conn_last = mode; }
    bytes server_host() override { return m_c.srv_addr; }
    uint16_t server_port() override { return m_c.srv_port; }
    bytes ssl_host_pattern() override { return m_c.srv_ssl_addr; }
    uint16_t ssl_port() override { return m_c.srv_ssl_port; }
    void set_current_ssl_host(const bytes& h) override { m_c.ssl_host = h; }
    bytes current_ssl_host() override { return m_c.ssl_host; }
    bool proxy_auto() override { return m_c.srv_proxy_auto; }
    // The host and the port switch on the same flag, so they come from the same source: the
    // discovered pair when srv_proxy_auto is set, the configured pair otherwise.
    bytes proxy_host() override { return m_c.srv_proxy_auto ? m_c.proxy_host : m_c.srv_proxy_addr; }
    uint16_t proxy_port() override {
        return m_c.srv_proxy_auto ? m_c.proxy_port : m_c.srv_proxy_port;
    }
    // Overwrites the discovered pair and leaves the user's configured proxy alone, so turning
    // srv_proxy_auto off brings the configured one back.
    void set_discovered_proxy(const bytes& host, uint16_t port) override {
        m_c.proxy_host = host;
        m_c.proxy_port = port;
    }
    bytes proxy_user() override { return m_c.srv_proxy_user; }
    bytes proxy_password() override { return m_c.srv_proxy_pass; }
    uint32_t bind_to() override { return m_c.bind_to; }
    bool obfuscate() override { return m_c.obfuscate; }
    bool auto_login() override { return m_c.auto_login; }
    void set_auto_login(bool on) override { m_c.auto_login = on; }
    bool retry_discovery() override { return m_c.retry_discovery; }
    uint32_t identity() override { return m_c.identity; }
    void set_identity(uint32_t id) override { m_c.identity = id; }
    bytes nickname() override { return m_c.nickname; }
    bytes build_tag() override { return m_c.build_tag; }
    bytes machine_fingerprint() override { return m_c.fingerprint; }
    uint32_t bits() override { return m_c.bits; }
    bool service_mode() override { return m_c.service_mode != 0; }
    bool http_proxy() override { return m_c.http_proxy; }
    uint16_t http_proxy_port() override { return m_c.http_proxy_port; }
    bool http_proxy_auth() override { return m_c.http_proxy_auth; }
    bytes http_proxy_user() override { return m_c.http_proxy_user; }
    bytes http_proxy_pass() override { return m_c.http_proxy_pass; }
    bool upnp() override { return m_c.upnp; }
    bool fix_udp_port() override { return m_c.fix_udp_port; }
    uint16_t udp_port() override { return m_c.udp_port; }
    bool fix_tcp_port() override { return m_c.fix_tcp_port; }
    uint16_t tcp_port() override { return m_c.tcp_port; }
    bool no_udp() override { return m_c.no_udp; }
    bool redmond_hack() override { return m_c.redmond_hack; }
    bool log_traffic() override { return m_c.log_traffic; }
    bool block_ms_ports() override { return m_c.block_ms_ports; }
    uint32_t rate_tx() override { return m_c.rate_tx; }
    uint32_t rate_rx() override { return m_c.rate_rx; }
    uint32_t crypto_workers() override { return m_c.crypto_workers; }
    // The value is a namespace-wide variable, not a field of the store. The tv:: is needed: inside
    // the class the bare name would find this method.
    bool routed_tunneling() override { return tv::routed_tunneling; }
    // Returned by value, as are the two maps below: the caller holds a snapshot that does not
    // follow later changes.
    std::map<uint32_t, uint32_t> alias_to_peer() override { return m_c.alias_to_peer; }
    std::map<uint32_t, uint32_t> peer_to_alias() override { return m_c.peer_to_alias; }
    std::map<uint32_t, std::vector<ip_range>> peer_routes() override { return m_c.peer_routes(); }
    bool online_net_has(const bytes& n) override { return m_c.online_net.count(n) != 0; }
    void online_net_set(const bytes& n, bool on) override {
        if (on)
            m_c.online_net.insert(n);
        else
            m_c.online_net.erase(n);
    }
    void set_nickname(const bytes& nick) override { m_c.nickname = nick; }
    bytes status_text() override { return m_c.status; }
    void put_peer_key(uint32_t peer, const bytes& rec) override { m_c.put_peer_key(peer, rec); }
    bool get_peer_key(uint32_t peer, bytes& rec) override { return m_c.get_peer_key(peer, rec); }
    uint32_t peer_bits() override { return m_c.peer_bits; }
    // Finds the peer's record or makes one from default_peer_info. The temporary argument counts
    // for a new record alone; an existing one keeps its flag whatever is passed. The reference
    // points into peer_infos, so it must not be used after erase_peer_info for that peer.
    peer_info& lookup_peer_info(uint32_t peer, bool temporary) override {
        auto [it, made] = m_c.peer_infos.try_emplace(peer, m_c.default_peer_info);
        if (made) {
            // A new record does not inherit the default label type. With a default of 2, it starts
            // at 0 while default_label_type() still answers 2.
            it->second.label_type = 0;
            it->second.temporary = temporary;
        }
        return it->second;
    }
    void erase_peer_info(uint32_t peer) override { m_c.peer_infos.erase(peer); }
    // Collects the ids first, so a caller can erase records while it walks the list. Looking up an
    // id erased meanwhile would create its record again.
    std::vector<uint32_t> peer_info_ids() override {
        std::vector<uint32_t> ids;
        for (const auto& [addr, rec] : m_c.peer_infos)
            ids.push_back(addr);
        return ids;
    }
    uint8_t default_label_type() override { return m_c.default_peer_info.label_type; }
    uint32_t nick_update() override { return m_c.nick_update; }
    void set_nick_update(uint32_t seconds) override { m_c.nick_update = seconds; }
    void set_default_capacity(uint32_t members) override { m_c.net_capacity = members; }
    void request_save() override { m_c.request_save(); }

private:
    config_store& m_c;
};

// Copies the adapter's read-path settings (RoutedTunneling, LogTraffic) from the configuration; the
// engine calls it before it creates the adapter.
inline void set_tap_options(const config_store& c, tap_options& o) {
    // Both values are copied once: a later change of the setting does not reach the options until
    // this is called again.
    o.routed_tunneling = routed_tunneling;
    o.log_traffic = c.log_traffic;
}

} // namespace tv
