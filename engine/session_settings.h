// The settings the session reads and writes, seen through one narrow interface.
#pragma once

#include "foundation/bytes.h"
#include "foundation/peer_info.h"
#include "foundation/text.h"

#include <cstdint>
#include <map>
#include <vector>

namespace tv {

// The session's window onto the configuration object: the values it reads while connecting and
// logging in, the few it writes back, and the save request. The engine host implements it over the
// process's configuration; tests implement it in memory. Loop 0's thread only.
class session_settings {
public:
    virtual ~session_settings() = default;

    // Connection.
    virtual uint32_t conn_mask() = 0; // SrvConnMask: allowed IO modes (1, 2, 4)
    virtual uint32_t conn_last() = 0; // SrvConnLast: the mode that last reached the server
    virtual void set_conn_last(uint32_t mode) = 0;
    virtual bytes server_host() = 0;      // SrvAddr
    virtual uint16_t server_port() = 0;   // SrvPort
    virtual bytes ssl_host_pattern() = 0; // SrvSslAddr, e.g. "ssl-%02d.example.net"
    virtual uint16_t ssl_port() = 0;      // SrvSslPort
    virtual void set_current_ssl_host(const bytes& host) = 0;
    virtual bytes current_ssl_host() = 0;
    virtual bool proxy_auto() = 0;                // SrvProxyAuto
    virtual bytes proxy_host() = 0;               // SrvProxyAddr
    virtual uint16_t proxy_port() = 0;            // SrvProxyPort
    virtual bytes proxy_user() { return {}; }     // SrvProxyUser
    virtual bytes proxy_password() { return {}; } // the proxy password (clear)
    // The proxy the system proxy discovery found (no key of its own; read back through
    // proxy_host and proxy_port while SrvProxyAuto is on).
    virtual void set_discovered_proxy(const bytes& host, uint16_t port) = 0;
    virtual uint32_t bind_to() = 0; // BindTo (0 = do not bind)
    virtual bool obfuscate() = 0;   // Obfuscate
    virtual bool auto_login() = 0;  // AutoLogin
    virtual void set_auto_login(bool on) = 0;
    virtual bool retry_discovery() = 0; // RetryDiscovery

    // Identity and login.
    virtual uint32_t identity() = 0; // Identity (0 = not enrolled)
    virtual void set_identity(uint32_t id) = 0;
    virtual bytes nickname() = 0;
    virtual bytes build_tag() = 0;
    virtual bytes machine_fingerprint() = 0;

    // Discovery and start.
    virtual uint32_t bits() = 0; // Bits: the own bits before the server confirms them
    virtual bool service_mode() = 0;
    virtual bool http_proxy() = 0;             // HttpProxy (the built-in web proxy)
    virtual bool upnp() = 0;                   // Upnp
    virtual bool fix_udp_port() = 0;           // FixUdpPort
    virtual uint16_t udp_port() = 0;           // UdpPort
    virtual bool fix_tcp_port() = 0;           // FixTcpPort
    virtual uint16_t tcp_port() { return 0; }  // TcpPort
    virtual bool no_udp() = 0;                 // NoUdp
    virtual bool redmond_hack() = 0;           // RedmondHack
    virtual bool log_traffic() = 0;            // LogTraffic
    virtual bool block_ms_ports() = 0;         // BlockMSPorts
    virtual uint32_t peer_bits() { return 0; } // PeerBits: announced to every peer
    virtual uint32_t rate_tx() = 0;            // RateTx, bits per second (0 = unlimited)
    virtual uint32_t rate_rx() = 0;            // RateRx
    // CryptoWorkers: threads that seal and open datagrams beside the packet thread (0: none).
    virtual uint32_t crypto_workers() { return 0; }
    // RoutedTunneling, the aliases and the peers' routes, fixed once the configuration is loaded.
    virtual bool routed_tunneling() { return false; }
    virtual std::map<uint32_t, uint32_t> alias_to_peer() { return {}; } // alias -> peer address
    virtual std::map<uint32_t, uint32_t> peer_to_alias() { return {}; } // peer address -> alias
    virtual std::map<uint32_t, std::vector<ip_range>> peer_routes() { return {}; }

    // The built-in web proxy (started when HttpProxy is on).
    virtual uint16_t http_proxy_port() { return 8080; } // HttpProxyPort
    virtual bool http_proxy_auth() { return false; }    // HttpProxyAuth
    virtual bytes http_proxy_user() { return {}; }      // HttpProxyUser
    virtual bytes http_proxy_pass() { return {}; }      // HttpProxyPass

    // Networks and peers.
    virtual bool online_net_has(const bytes& network) = 0; // OnlineNet
    virtual void online_net_set(const bytes& network, bool on) = 0;
    virtual void set_nickname(const bytes& nickname) = 0;
    virtual bytes status_text() = 0; // Status
    virtual void put_peer_key(uint32_t peer, const bytes& public_record) = 0;
    // The cached public key record of a peer; false when none is cached.
    virtual bool get_peer_key(uint32_t peer, bytes& public_record) {
        (void)peer, (void)public_record;
        return false;
    }
    // The peer's settings record, made from the defaults on first use (temporary: never saved).
    virtual peer_info& lookup_peer_info(uint32_t peer, bool temporary) = 0;
    virtual void erase_peer_info(uint32_t peer) = 0;
    // The addresses of all per-peer records.
    virtual std::vector<uint32_t> peer_info_ids() = 0;
    virtual uint8_t default_label_type() = 0; // LabelType: the label of records of type 0
    // NickUpdate: when the nicknames were last asked for, calendar seconds since 1970.
    virtual uint32_t nick_update() = 0;
    virtual void set_nick_update(uint32_t seconds) = 0;
    virtual void set_default_capacity(uint32_t members) = 0; // not a saved key

    virtual void request_save() = 0;
};

} // namespace tv
