// The process-wide configuration: every setting with its default, the key map over them, the files
// they are loaded from and saved to, per-peer records, peer keys, aliases and routes.
#pragma once

#include "foundation/bytes.h"
#include "foundation/config_key.h"
#include "foundation/peer_info.h"
#include "foundation/text.h"
#include "foundation/version.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// CryptoWorkers when the file does not say: follows the cores the process may run on
// (crypto_workers_for). With two workers one TCP stream through a tunnel carries about 1.4 times
// what the packet thread alone carries; they take part only while the packet thread alone would be
// saturated, and then each keeps about one core busy, watching for the next batch. 0 in the file
// leaves the packet thread alone.
uint32_t crypto_workers_default();
// The default for a machine with this many cores: none up to two cores, one for three or four,
// two from five on.
uint32_t crypto_workers_for(unsigned cores);

class reg_access;
class old_settings_migration;

// Receives each loadable peer key of for_each_peer_key.
class peer_key_visitor {
public:
    virtual void on_peer_key(uint32_t addr, const bytes& public_key) = 0;

protected:
    ~peer_key_visitor() = default;
};

// Makes the client's RSA key pair (1024 bits, exponent 65537) as public and private key records
// with compact counts; supplied by the crypto code, which sits above the foundation.
class key_pair_source {
public:
    virtual bool generate(bytes& public_record, bytes& private_record) = 0;

protected:
    ~key_pair_source() = default;
};

// The configuration base: every engine-side setting with its default, and the operations on peer
// keys, routes and saving. Implemented by `config` and, in the user-interface process of service
// mode, by the link's proxy. RSA keys are held as their records (kind byte, counted big-endian
// numbers, compact counts); the crypto code turns them into keys. Loop 0 only.
class config_store {
public:
    virtual bool get_peer_key(uint32_t addr, bytes& public_key) = 0;
    virtual void put_peer_key(uint32_t addr, const bytes& public_key) = 0;
    virtual void delete_peer_key(uint32_t addr) = 0;
    virtual void for_each_peer_key(peer_key_visitor& v) = 0;
    virtual bool in_peer_routes(uint32_t peer, uint32_t addr) = 0;
    // A copy of the routes (peer address -> the sources it may send from), for the packet thread.
    virtual std::map<uint32_t, std::vector<ip_range>> peer_routes() { return {}; }
    virtual void request_save() = 0;

    // Server
    bytes server_key; // public key record from "tervane.key"
    uint32_t srv_conn_mask = 7;
    uint32_t srv_conn_last = 0;
    std::string srv_addr = "mediator.tervane.net";
    uint16_t srv_port = 12975;
    std::string srv_ssl_addr = "ssl-%02d.tervane.net";
    uint16_t srv_ssl_port = 443;
    bool srv_proxy_auto = true;
    std::string srv_proxy_addr = "192.168.0.1";
    uint16_t srv_proxy_port = 8080;
    std::string srv_proxy_user;
    std::string srv_proxy_pass; // in clear in memory, enciphered in the file
    bool srv_proxy_save_pass = false;

    // Identity
    bytes fingerprint;
    uint8_t service_mode = 0;
    uint32_t identity = 0; // own virtual address, first octet in the high byte
    bytes own_public_key;  // records
    bytes own_private_key;
    std::string nickname = "Anonymous";
    std::string status;
    uint32_t bits = 0xA3004;
    uint32_t bind_to = 0;
    bool auto_login = false;
    bool retry_discovery = false;

    // Engine timing (milliseconds) and values without keys, sent on to the user interface.
    uint32_t server_keepalive_ms = 90000;
    uint32_t peer_keepalive_ms = 15000;
    uint32_t ghost_keepalive_ms = 4000;
    uint32_t ghost_timeout_ms = 16000;
    uint32_t zombi_time_ms = 10000;
    uint32_t unplaced_peer_ms = 45000;
    uint32_t driver_flags = 5; // bit 0: enable at start / disable at exit; bit 2: release at exit
    uint32_t net_capacity = 0;
    uint32_t spare_a = 0;
    uint32_t spare_b = 0;
    uint32_t engine_window = 131072;

    // Program
    std::string build_tag;
    std::string module_path;

    // Server link, never saved
    std::string ssl_host;
    std::string proxy_host;
    uint16_t proxy_port = 0;

    // Ports
    bool fix_udp_port = true;
    bool fix_tcp_port = false;
    uint16_t udp_port = 0;
    uint16_t tcp_port = 0;

    std::set<std::string> online_net;

    // Per-peer records and the default record new ones are filled from (label type, format and
    // blocked flag are `LabelType`, `LabelFormat`, `BlockByDefault`).
    std::map<uint32_t, peer_info> peer_infos;
    peer_info default_peer_info{{}, 3, "$ADDR - $NICK", false, {0, 0, 0, 0}, false};

    // Adapter and traffic
    bool dummy_tap = false;
    uint32_t tap_queue_size = 64;
    uint32_t rate_tx = 0;
    uint32_t rate_rx = 0;
    // Threads that seal and open datagrams beside the packet thread (0: the packet thread alone);
    // the default follows the cores.
    uint32_t crypto_workers = crypto_workers_default();
    bool block_ms_ports = false;
    bool allow_service = false;
    bool obfuscate = false;
    uint32_t nick_update = 0;
    bool log_traffic = false;
    bool log_crypto = false;
    std::string log_crypto_file;
    bool http_proxy = false;
    uint16_t http_proxy_port = 8080;
    bool http_proxy_auth = false;
    std::string http_proxy_user;
    std::string http_proxy_pass;
    bool upnp = true;
    bool upnp_log = false;
    std::string upnp_log_file;
    bool no_low_band = false;
    bool redmond_hack = false;
    uint32_t peer_bits = 0;
    bool no_udp = false;
    uint32_t tcp_tun_buffer = 262144;
    bool compression = false;

    // Aliases: alias address -> peer address, and peer address -> alias address.
    std::map<uint32_t, uint32_t> alias_to_peer;
    std::map<uint32_t, uint32_t> peer_to_alias;

protected:
    config_store() = default;
    ~config_store() = default;
    config_store(const config_store&) = default;
    config_store& operator=(const config_store&) = default;
};

// The user-interface settings: the start-up entry, per-network last-message marks, a save request,
// and the settings the user interface reads. Implemented by `config` and by the link's proxy.
class ui_settings {
public:
    virtual bool has_startup_link() = 0;
    virtual void create_startup_link() = 0;
    virtual void remove_startup_link() = 0;
    virtual uint32_t get_last_message(std::string_view network) = 0;
    virtual void set_last_message(std::string_view network, uint32_t value) = 0;
    virtual void request_save() = 0;

    uint8_t remote_mode = 0; // the user interface runs as a client of the service
    std::string program_folder;
    std::string config_folder; // empty until the first load
    bool is_admin = false;
    version_num program_version;
    uint32_t guide_page = 0;
    uint32_t guide_last = 2;
    bool confirm_exit = true;
    bool show_offlines = true;
    bool guide_show = true;
    bool confirm_evict = true;
    bool tray_only = true;
    bool auto_update = false;
    version_num updating_to;
    version_num ver_avail;
    version_num ver_shown;
    std::string install_folder; // registry "LocationW"
    int32_t window_state[5] = {0, 0, 0, 0,
                               0}; // state (1 normal, 2 hidden), left, top, width, height
    bool im_enable = true;
    bool im_sound = true;
    bool im_blink = true;
    std::string sound_path;
    uint32_t dbl_click = 1; // 1 ping, 2 chat, 3 browse, 4 the custom command
    bool tray_icon_hack = false;
    bool presence = false;
    bool status_peer = true;
    bool auto_away = true;
    uint32_t auto_away_sec = 300;
    std::string custom_status;
    std::string custom_menu_item;
    std::string custom_menu_command;
    bool tun_reset = true;
    bool log_chats = false;
    bool no_typing = false;
    bool gui_anyone = true;
    std::set<std::u16string> gui_user;
    std::string gui_perm_file;
    uint32_t tree_msg_mask = 0;

    // Set by the start-up and the user interface, never saved.
    uint8_t no_splash = 0;
    uint8_t srvany = 0;
    uint8_t presence_override = 0;
    std::string away_saved_status;
    std::string update_url;
    std::string update_setup_path;
    bytes account_user;
    bytes account_email;
    uint32_t server_restart_time = 0; // seconds since 1970, 0 none
    uint32_t server_downtime = 0;     // seconds

protected:
    ui_settings() = default;
    ~ui_settings() = default;
    ui_settings(const ui_settings&) = default;
    ui_settings& operator=(const ui_settings&) = default;
};

// The one configuration object of the process: created at start-up, loaded once by init(), changed
// by the engine and the user interface on loop 0, saved by the deferred save of loop 0 and at exit.
class config final : public config_store, public ui_settings {
public:
    config();
    ~config();
    config(const config&) = delete;
    config& operator=(const config&) = delete;

    // Fills the key map anew with every key; reads the program's version and folder first.
    void register_keys();
    key_desc* find_key(std::string_view name);
    const std::map<std::string, key_desc>& keys() const { return m_keys; }
    // Sets a key from its value text as a file line would; false for an unknown key or a bad value.
    bool set_key(std::string_view name, std::string_view value);
    // The lines a save writes for the key (one for plain keys, any number for callback keys).
    std::vector<std::string> key_values(std::string_view name) const;

    // Loads the configuration files (false when the configuration cannot be used, with the file
    // and the reason in load_error); saves them.
    bool init();
    bool save();
    std::string load_error; // "<file>: <reason>" of the last failed init()

    // Reads key lines (the text of a settings file named `source` in log lines); false at the first
    // bad value, with the lines before it in effect, and for a text that has lines other than
    // blanks and comments but no setting among them.
    bool read_key_text(const std::string& source, std::string_view text);
    // The readers of "peers.ini", the alias file and "routes.ini", over a file's text. The peers'
    // reader answers false for a text with lines but not one record among them.
    bool read_peers_text(const std::string& source, std::string_view text);
    void read_aliases_text(const std::string& source, std::string_view text);
    void read_routes_text(const std::string& source, std::string_view text);
    // The text of the main settings file as a save writes it.
    std::string settings_text();

    // Migrates the settings of an earlier release from the registry store into this object.
    void migrate_old_settings(bool force, bool& old_identity);

    // The record of a peer, created from the default record on first use.
    peer_info& lookup_peer_info(uint32_t addr, bool temporary);

    // Takes every setting of another holder of the two blocks (the link's proxy in the user
    // interface builds its records through this object's codec).
    void copy_settings_from(const config_store& s, const ui_settings& u) {
        config_store::operator=(s);
        ui_settings::operator=(u);
    }

    // config_store
    bool get_peer_key(uint32_t addr, bytes& public_key) override;
    void put_peer_key(uint32_t addr, const bytes& public_key) override;
    void delete_peer_key(uint32_t addr) override;
    void for_each_peer_key(peer_key_visitor& v) override;
    bool in_peer_routes(uint32_t peer, uint32_t addr) override;
    std::map<uint32_t, std::vector<ip_range>> peer_routes() override { return routes; }
    void request_save() override { save_requested = true; }

    // ui_settings
    bool has_startup_link() override;
    void create_startup_link() override;
    void remove_startup_link() override;
    uint32_t get_last_message(std::string_view network) override;
    void set_last_message(std::string_view network, uint32_t value) override;

    // Collaborators set by the start-up code (null: the step is skipped or fails as noted).
    key_pair_source* key_source = nullptr;          // null: a missing key pair cannot be made
    reg_access* registry = nullptr;                 // null: no registry values, no migration
    std::function<bool(bytes&)> fingerprint_source; // empty: no fingerprint

    // Store state
    bool loaded = false;
    bool save_requested = false;
    bool peers_changed = false;
    bool identity_changed = false;
    bool key_pair_new = false;
    bool folders_made = false;
    std::map<uint32_t, bytes> peer_key_cache;
    std::map<uint32_t, std::vector<ip_range>> routes;

    // Paths inside the configuration and program folders.
    std::string config_path(std::string_view name) const;
    std::string program_path(std::string_view name) const;
    // File name of a network's mark file inside "Networks"; empty for a name that cannot be one.
    static std::string network_file_name(std::string_view network);

private:
    friend struct config_keys_access;
    friend class old_settings_migration;
    // How reading one file went; `why` says what was wrong for bad and unreadable.
    enum class file_state { ok, missing, empty, bad, unreadable };
    struct file_read {
        file_state state = file_state::ok;
        std::string why;
    };
    file_read read_key_file(const std::string& path);
    file_read read_key_lines(const std::string& path, std::string_view text);
    // Reads a settings file that saves rewrite; one that is bad is renamed out of their way.
    // False (load_error set) when it cannot be read or renamed.
    bool read_rewritten_file(const std::string& path, file_read& r);
    // The steps of init(), in its order.
    struct load_state {
        uint32_t client_id = 0;   // the identity "client.id" holds, 0 when none
        bool main_ok = false;     // the main settings file (or its old copy) was read
        bool first_start = false; // nothing to load: no settings and no old ones
        bool save_at_end = false; // something was recovered or corrected
    };
    // Chooses the folder when none is set (where old settings were converted to, else the
    // default); true when the registry holds old settings to recover from.
    bool choose_folder();
    // "client.id", then the main file or its old copy.
    bool read_main_files(load_state& st);
    // Recovers lost settings from the registry, or sees a first start; "client.id" wins.
    void settle_identity(load_state& st, bool old_settings);
    // The override file, the key files and the peers (also on a first start).
    bool read_other_files();
    // The own key pair: the loaded one, else a new one unless an identity needs its old key.
    bool ensure_key_pair();
    // Sets load_error to "<file>: <reason>", logs it and returns false.
    bool refuse(const std::string& file, const std::string& reason);
    // Renames each existing file of paths to "<path>.<tag>-<n>", with the smallest n free for
    // all of them, and logs it; false (load_error set) when a rename fails.
    bool keep_aside(const std::vector<std::string>& paths, const char* tag);
    bool save_main_file();
    bool save_key_files();
    void finish_key_files();
    bool save_peers();
    bool load_peers();
    bool load_key_files();
    bool load_server_key();
    bool load_aliases();
    bool load_routes();
    void apply_corrections();
    void read_driver_flags();
    bool ensure_folders();
    // Passes a key's new value on to whatever acts on it outside this object (the crypto trace).
    void key_changed(const key_desc& k);

    std::map<std::string, key_desc> m_keys;
    uint32_t m_client_id_written = 0; // Identity last read from or written to "client.id"
    std::string m_main_written;        // the text last written to "tervane.ini" by this object
    bool m_untrusted_file = false;    // reading, with root rights, a file that root does not own
};

// Process-wide pointers set once at start-up.
extern config* the_config;
extern config_store* the_config_store;
extern ui_settings* the_ui_settings;

// "$XDG_CONFIG_HOME/Tervane" (default "~/.config/Tervane").
std::string default_config_folder();

// Bound to the `RoutedTunneling` key; set when "routes.ini" exists.
extern bool routed_tunneling;

// The proxy password's file form: AES-256-CBC under a built-in key, zero IV, padding n bytes of n,
// base64. Enciphering fails when the padded text would exceed 256 bytes.
bool encipher_proxy_password(std::string_view clear, std::string& out);
bool decipher_proxy_password(std::string_view text, std::string& out);

} // namespace tv
