// The configuration object: defaults, the key map, callback keys, per-peer records, peer keys,
// routes, the start-up entry and the per-network marks.
#include "foundation/config.h"

#include "foundation/config_registry.h"
#include "foundation/key_record.h"
#include "foundation/log.h"
#include "foundation/os/config_fs.h"
#include "foundation/os/sys.h"
#include "foundation/oshelp.h"
#include "foundation/paths.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tv {

config* the_config = nullptr;
config_store* the_config_store = nullptr;
ui_settings* the_ui_settings = nullptr;
// A global rather than a member: copy_settings_from does not carry it, and every config object
// that registers its keys binds the same variable.
bool routed_tunneling = false;

// Callback keys reach the object through these.
struct config_keys_access {
    // Takes exactly five decimal numbers separated by spaces or tabs, such as "1 10 20 300 200".
    // They are parsed into a local array first, so a bad value leaves the current window state
    // untouched.
    static bool set_window_state(config& c, std::string_view v) {
        int32_t w[5];
        size_t i = 0;
        for (int k = 0; k < 5; ++k) {
            // Blanks are accepted only between numbers. A leading blank fails in from_chars, which
            // does not skip white space.
            if (k > 0) {
                size_t start = i;
                while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
                    ++i;
                // Without this check "1-5" would pass as the two numbers 1 and -5, because
                // from_chars stops at the minus sign and can start again there.
                if (i == start)
                    return false;
            }
            auto [p, ec] = std::from_chars(v.data() + i, v.data() + v.size(), w[k]);
            // Also catches numbers that do not fit in 32 bits.
            if (ec != std::errc())
                return false;
            i = static_cast<size_t>(p - v.data());
        }
        // Anything after the fifth number makes the value bad, even a trailing blank.
        if (i != v.size())
            return false;
        for (int k = 0; k < 5; ++k)
            c.window_state[k] = w[k];
        return true;
    }
    static bool get_window_state(const config& c, unsigned index, std::string& out) {
        if (index != 0)
            return false;
        // Large enough for the worst case: five numbers of 11 characters, four spaces and the
        // terminator make 60 bytes.
        char buf[64];
        std::snprintf(buf, sizeof buf, "%d %d %d %d %d", c.window_state[0], c.window_state[1],
                      c.window_state[2], c.window_state[3], c.window_state[4]);
        out = buf;
        return true;
    }
    // Each line adds one network and a repeated one is merged by the set. Nothing is cleared
    // first, so reading a second text adds to the first.
    static bool set_online_net(config& c, std::string_view v) {
        c.online_net.emplace(v);
        return true;
    }
    // Getters are called with index 0, 1, 2 and so on until one returns false, which ends the
    // list. Values come out in the set's sorted order, not in the order they were read.
    static bool get_online_net(const config& c, unsigned index, std::string& out) {
        if (index >= c.online_net.size())
            return false;
        out = *std::next(c.online_net.begin(), index);
        return true;
    }
    // Adds to the set as set_online_net does, but the names are held as UTF-16 and converted back
    // to UTF-8 by the getter.
    static bool set_gui_user(config& c, std::string_view v) {
        c.gui_user.insert(utf8_to_wide(v));
        return true;
    }
    static bool get_gui_user(const config& c, unsigned index, std::string& out) {
        if (index >= c.gui_user.size())
            return false;
        out = wide_to_utf8(*std::next(c.gui_user.begin(), index));
        return true;
    }
    static bool set_proxy_pass(config& c, std::string_view v) {
        // Deciphered into a temporary, so text that cannot be deciphered leaves the present
        // password in place.
        std::string clear;
        if (!decipher_proxy_password(v, clear))
            return false;
        c.srv_proxy_pass = std::move(clear);
        return true;
    }
    static bool get_proxy_pass(const config& c, unsigned index, std::string& out) {
        if (index != 0)
            return false;
        // The key still yields one value, an empty one, so a password held only for this run does
        // not reach the file.
        if (!c.srv_proxy_save_pass) {
            out.clear();
            return true;
        }
        // A failure here looks like the end of the list to key_values, so no line is produced for
        // the key.
        return encipher_proxy_password(c.srv_proxy_pass, out);
    }
    static bool set_log_file(config& c, std::string_view v) {
        // A process with root rights appends to the named file; only a root-owned file may say
        // which.
        if (c.m_untrusted_file) {
            log_printf("cfg: LogFile ignored, the file is not owned by root\n");
            // Reported as success because a false answer would count as a bad value and stop the
            // reading of the remaining lines.
            return true;
        }
        log_set_file(std::string(v));
        return true;
    }
    static bool get_log_file(const config&, unsigned index, std::string& out) {
        if (index != 0)
            return false;
        out = log_file();
        return true;
    }
};

uint32_t crypto_workers_default() {
    return crypto_workers_for(os::usable_cores());
}

// For 4 cores (4 - 2 + 1) / 2 gives 1, for 5 it gives 2, and for 16 it gives 7, which the cap
// brings down to 2. The test for two cores or fewer must come first, since the unsigned
// subtraction would wrap for 0 cores.
uint32_t crypto_workers_for(unsigned cores) {
    // Two cores stay for the packet thread and the rest of the machine; half of what is left
    // seals and opens, two workers at most (a third carried no more through one tunnel).
    return cores <= 2 ? 0 : std::min(2u, (cores - 2 + 1) / 2);
}

config::config() = default;
config::~config() = default;

// Clearing the map drops the key_seen marks and leaves pointers from an earlier find_key dangling.
// The entries hold addresses inside this object, so they are valid only as long as it lives.
void config::register_keys() {
    uint32_t win64 = 0;
    // A null registry, a missing value and a zero value all count as not being 64-bit.
    bool is_win64 = registry != nullptr &&
                    registry->read_dword(reg_root::local_machine, vendor_key, "Win64", win64) &&
                    win64 != 0;
    module_info mod = get_module_version(is_win64);
    program_version = mod.version;
    build_tag = mod.build_tag;
    // Folders set beforehand are kept. The program folder has to be settled first because the
    // default module path is built from it.
    if (program_folder.empty())
        program_folder = os::program_folder();
    if (module_path.empty())
        module_path = program_folder + "/tervane";

    m_keys.clear();
    // The field's type is lost in the void pointer, so the kind passed must match the member:
    // kind_u16 for a uint16_t, kind_u32 for a uint32_t. The compiler cannot catch a mismatch.
    // Registering a name twice silently replaces the first entry.
    auto add = [this](const char* name, uint32_t kind, uint32_t flags, void* field) {
        key_desc k;
        k.kind = kind;
        k.flags = flags;
        k.forms = flags & (key_hex | key_dotted);
        k.field = field;
        k.context = this;
        m_keys[name] = k;
    };
    // For keys whose text needs conversion or that may have several lines. A key without a getter
    // has nothing to write, so it is marked as not saved.
    auto add_cb = [this](const char* name, uint32_t kind, uint32_t flags, auto setter,
                         auto getter) {
        key_desc k;
        k.kind = kind;
        k.flags = flags | (getter == nullptr ? uint32_t(key_no_save) : 0u);
        k.setter = setter;
        k.getter = getter;
        k.context = this;
        m_keys[name] = k;
    };
    constexpr uint32_t ns = key_no_save;
    using A = config_keys_access;

    // Server, connection and proxy
    add("SrvAddr", kind_text, ns, &srv_addr);
    // SrvPort and SrvPort2 share one field, so whichever is set last wins.
    add("SrvPort", kind_u16, ns, &srv_port);
    add("SrvPort2", kind_u16, ns, &srv_port);
    add("SrvSslAddr", kind_text, ns, &srv_ssl_addr);
    add("SrvSslPort", kind_u16, ns, &srv_ssl_port);
    add("RetryDiscovery", kind_bool, ns, &retry_discovery);
    add("BindTo", kind_u32, key_dotted | ns, &bind_to);
    add("FixUdpPort", kind_bool, 0, &fix_udp_port);
    add("UdpPort", kind_u16, 0, &udp_port);
    // Another name for the field of UdpPort. It is not saved, so a port given this way is written
    // back under UdpPort.
    add("FixPort", kind_u16, ns, &udp_port);
    add("FixTcpPort", kind_bool, 0, &fix_tcp_port);
    add("TcpPort", kind_u16, 0, &tcp_port);
    add("SrvConnLast", kind_u32, 0, &srv_conn_last);
    add("SrvConnMask", kind_u32, ns, &srv_conn_mask);
    add("SrvProxyAuto", kind_bool, 0, &srv_proxy_auto);
    add("SrvProxyAddr", kind_text, 0, &srv_proxy_addr);
    add("SrvProxyPort", kind_u16, 0, &srv_proxy_port);
    add("SrvProxyUser", kind_text, 0, &srv_proxy_user);
    add("SrvProxySavePass", kind_bool, 0, &srv_proxy_save_pass);
    // A callback because memory holds the password in clear and the file holds it enciphered; a
    // plain text key would write it readable.
    add_cb("SrvProxyPass", kind_callback, 0, &A::set_proxy_pass, &A::get_proxy_pass);
    add("HttpProxy", kind_bool, ns, &http_proxy);
    add("HttpProxyPort", kind_u16, ns, &http_proxy_port);
    add("HttpProxyAuth", kind_bool, ns, &http_proxy_auth);
    add("HttpProxyUser", kind_text, ns, &http_proxy_user);
    add("HttpProxyPass", kind_text, ns, &http_proxy_pass);
    add("Upnp", kind_bool, 0, &upnp);
    add("UpnpLog", kind_bool, ns, &upnp_log);
    add("UpnpLogFile", kind_wide, ns, &upnp_log_file);
    add("Obfuscate", kind_bool, ns, &obfuscate);
    add("NoUdp", kind_bool, ns, &no_udp);

    // Identity, presence and peer presentation
    add("Identity", kind_u32, key_hex | key_dotted, &identity);
    add("Nickname", kind_text, 0, &nickname);
    add("Bits", kind_u32, key_hex, &bits);
    add("AutoLogin", kind_bool, 0, &auto_login);
    add("Status", kind_status, 0, &status);
    add("Presence", kind_bool, 0, &presence);
    add("StatusPeer", kind_bool, 0, &status_peer);
    add("AutoAway", kind_bool, 0, &auto_away);
    add("AutoAwaySec", kind_u32, 0, &auto_away_sec);
    add("CustomStatus", kind_text, 0, &custom_status);
    // LabelType, LabelFormat and BlockByDefault write into the default record that
    // lookup_peer_info hands to fill_peer_info, not into the records of existing peers.
    add("LabelType", kind_u8, 0, &default_peer_info.label_type);
    add("LabelFormat", kind_text, 0, &default_peer_info.label_format);
    add("NickUpdate", kind_u32, 0, &nick_update);
    add("BlockByDefault", kind_bool, 0, &default_peer_info.blocked);
    add("BlockMSPorts", kind_bool, 0, &block_ms_ports);
    add_cb("OnlineNet", kind_callback, 0, &A::set_online_net, &A::get_online_net);
    add("AllowService", kind_bool, 0, &allow_service);

    // User interface
    add("GuideShow", kind_bool, 0, &guide_show);
    add("GuidePage", kind_u32, 0, &guide_page);
    add("GuideLast", kind_u32, 0, &guide_last);
    add("ConfirmExit", kind_bool, 0, &confirm_exit);
    add("ConfirmEvict", kind_bool, 0, &confirm_evict);
    add("ShowOfflines", kind_bool, 0, &show_offlines);
    add("TrayOnly", kind_bool, 0, &tray_only);
    add("TrayIconHack", kind_bool, ns, &tray_icon_hack);
    add("VerAvail", kind_version, 0, &ver_avail);
    add("VerShown", kind_version, 0, &ver_shown);
    add("AutoUpdate", kind_bool, 0, &auto_update);
    add("UpdatingTo", kind_version, 0, &updating_to);
    add("ImEnable", kind_bool, 0, &im_enable);
    add("ImSound", kind_bool, 0, &im_sound);
    add("ImBlink", kind_bool, 0, &im_blink);
    add("DblClick", kind_u32, 0, &dbl_click);
    add_cb("WindowState", kind_callback, 0, &A::set_window_state, &A::get_window_state);
    add("CustomMenuItem", kind_wide, ns, &custom_menu_item);
    add("CustomMenuCommand", kind_wide, ns, &custom_menu_command);
    add("LogChats", kind_bool, 0, &log_chats);
    add("NoTyping", kind_bool, 0, &no_typing);
    add("GuiAnyone", kind_bool, 0, &gui_anyone);
    add_cb("GuiUser", kind_callback, 0, &A::set_gui_user, &A::get_gui_user);
    add("GuiPermFile", kind_wide, ns, &gui_perm_file);
    add("TreeMsgMask", kind_u32, 0, &tree_msg_mask);

    // Engine tuning and diagnostics
    add("LogTraffic", kind_bool, ns, &log_traffic);
    add("TapQueueSize", kind_u32, ns, &tap_queue_size);
    add("DummyTap", kind_bool, ns, &dummy_tap);
    add("RateTx", kind_u32, ns, &rate_tx);
    add("RateRx", kind_u32, ns, &rate_rx);
    add("CryptoWorkers", kind_u32, ns, &crypto_workers);
    add("RoutedTunneling", kind_bool, ns, &routed_tunneling);
    add("TunReset", kind_bool, ns, &tun_reset);
    add("LogCrypto", kind_bool, ns, &log_crypto);
    add("LogCryptoFile", kind_wide, ns, &log_crypto_file);
    add("NoLowBand", kind_bool, ns, &no_low_band);
    add("RedmondHack", kind_bool, ns, &redmond_hack);
    add("Compression", kind_bool, ns, &compression);
    add("PeerBits", kind_u32, ns, &peer_bits);
    add("TcpTunBuffer", kind_u32, ns, &tcp_tun_buffer);
    add_cb("LogFile", kind_wide, ns, &A::set_log_file, &A::get_log_file);

    is_admin = IsAdmin();
}

// The pointer stays valid until register_keys runs again, since map entries do not move when
// others are added.
key_desc* config::find_key(std::string_view name) {
    auto it = m_keys.find(std::string(name));
    return it == m_keys.end() ? nullptr : &it->second;
}

// The key is marked as seen and its change passed on only after the value was read successfully.
bool config::set_key(std::string_view name, std::string_view value) {
    key_desc* k = find_key(name);
    if (k == nullptr || !key_read_value(*k, value))
        return false;
    k->flags |= key_seen;
    key_changed(*k);
    return true;
}

// Keys are recognised by the address of their field, not by name. Either of the two may be set
// first, so each change sets the trace up again with the current values of both.
void config::key_changed(const key_desc& k) {
    if (k.field == &log_crypto || k.field == &log_crypto_file)
        log_crypto_setup(log_crypto, log_crypto_file);
}

// An unknown name gives an empty list. Callback values have their line breaks escaped because each
// one becomes a single line of the file.
std::vector<std::string> config::key_values(std::string_view name) const {
    std::vector<std::string> out;
    auto it = m_keys.find(std::string(name));
    if (it == m_keys.end())
        return out;
    const key_desc& k = it->second;
    if (k.kind == kind_callback) {
        std::string v;
        for (unsigned i = 0; k.getter != nullptr && k.getter(*this, i, v); ++i)
            out.push_back(escape_crlf(v));
    } else {
        out.push_back(key_value_text(k));
    }
    return out;
}

// The returned reference stays valid while other peers are added, as map nodes do not move. The
// temporary argument counts only when fill_peer_info reports that it filled the record; otherwise
// the record keeps the flag it has.
peer_info& config::lookup_peer_info(uint32_t addr, bool temporary) {
    peer_info& p = peer_infos[addr];
    if (fill_peer_info(p, default_peer_info)) {
        p.temporary = temporary;
        if (!temporary) {
            // The record must reach "peers.ini" with the next save, not only at exit.
            peers_changed = true;
            request_save();
        }
        log_printf("added %s info %s\n", ip_to_str(addr).c_str(), temporary ? "(temp)" : "");
    }
    return p;
}

std::string config::config_path(std::string_view name) const {
    return config_folder + "/" + std::string(name);
}

std::string config::program_path(std::string_view name) const {
    return program_folder + "/" + std::string(name);
}

namespace {

constexpr size_t peer_key_max = 1024;

std::string peer_key_path(const config& c, uint32_t addr) {
    return c.config_path("RSA Keys/" + ip_to_str(addr) + ".pub");
}

} // namespace

// Tries the memory cache, then the peer's file. A record that fails the check is not cached, so
// the next call reads the file again.
bool config::get_peer_key(uint32_t addr, bytes& public_key) {
    if (auto it = peer_key_cache.find(addr); it != peer_key_cache.end()) {
        public_key = it->second;
        return true;
    }
    std::string data;
    if (os::read_file(peer_key_path(*this, addr), peer_key_max, data) != os::read_result::ok)
        return false;
    // Peer key records use compact counts, so that form is set for the check whatever the thread
    // was using, and restored on return.
    count_form_scope form(true);
    if (!check_public_key_record(data))
        return false;
    // The cache takes its copy before the move below empties data.
    peer_key_cache[addr] = data;
    public_key = std::move(data);
    return true;
}

// The files are a cache of what the server hands out: a reader checks each one and asks again for
// a key it cannot load, so they are written without waiting for the disk. A client keying with
// hundreds of peers at once writes one per peer on loop 0.
void config::put_peer_key(uint32_t addr, const bytes& public_key) {
    auto [it, added] = peer_key_cache.try_emplace(addr, public_key);
    if (!added) {
        // A peer presenting the key already cached costs no disk write.
        if (it->second == public_key)
            return;
        // The cache is updated before the file, so get_peer_key returns the new key even if the
        // write does not succeed.
        it->second = public_key;
    }
    ensure_folders();
    write_cache_file(peer_key_path(*this, addr), public_key, 0600);
}

// Both copies must go: a cached key would still be returned by get_peer_key, and a remaining file
// would bring it back after a restart.
void config::delete_peer_key(uint32_t addr) {
    os::remove_file(peer_key_path(*this, addr));
    peer_key_cache.erase(addr);
}

void config::for_each_peer_key(peer_key_visitor& v) {
    for (const std::string& name : os::list_dir(config_path("RSA Keys"))) {
        auto dot = name.rfind('.');
        uint32_t addr;
        if (dot == std::string::npos || !str_to_ip(std::string_view(name).substr(0, dot), addr) ||
            addr == 0)
            continue;
        // A copy of the key, so the visitor's reference stays good even if it deletes that peer's
        // key. Going through get_peer_key leaves each visited key in the cache.
        bytes key;
        if (get_peer_key(addr, key))
            v.on_peer_key(addr, key);
    }
}

// With no routes at all every source address is accepted. Once one peer has an entry, a peer
// without one is refused everything. Both ends of a range belong to it.
bool config::in_peer_routes(uint32_t peer, uint32_t addr) {
    if (routes.empty())
        return true;
    auto it = routes.find(peer);
    if (it == routes.end())
        return false;
    for (const auto& r : it->second)
        if (r.first <= addr && addr <= r.last)
            return true;
    return false;
}

namespace {

std::string startup_link_path() {
    return GetSpecialFolder(folder_common_startup) + "/tervane.desktop";
}

} // namespace

bool config::has_startup_link() { return os::path_exists(startup_link_path()); }

void config::create_startup_link() {
    std::string path = startup_link_path();
    // The start-up folder may not exist yet, and the entry needs it.
    MakeDirs(parent_folder(path), 0755);
    CreateShortcut(path, program_path("tervane"), "Tervane", "");
}

void config::remove_startup_link() { DeleteFileOrLater(startup_link_path()); }

// Turns a network name into one path component by writing troublesome bytes as % and two hex
// digits: "a/b" becomes "a%2Fb". The percent sign is escaped too, so two different names cannot
// give the same file name. A leading dot is escaped, so "." and ".." never name a directory.
std::string config::network_file_name(std::string_view network) {
    if (network.empty())
        return {};
    std::string out;
    for (size_t i = 0; i < network.size(); ++i) {
        // Unsigned, because where char is signed the bytes of UTF-8 text would be negative, pass
        // the test below 0x20 and be escaped.
        auto c = static_cast<unsigned char>(network[i]);
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '%' || (i == 0 && c == '.')) {
            // Exactly the percent sign, two digits and the terminator.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns 0 when there is no usable mark, which callers cannot tell from a stored 0.
uint32_t config::get_last_message(std::string_view network) {
    std::string name = network_file_name(network);
    std::string data;
    if (name.empty() ||
        os::read_file(config_path("Networks/" + name), 1 << 16, data) != os::read_result::ok)
        return 0;
    std::string_view line(data);
    // Only the first line counts, up to 63 characters. Without a line break find returns npos and
    // the minimum picks 63.
    line = line.substr(0, std::min(line.find('\n'), size_t(63)));
    constexpr std::string_view tag = "LastMessage";
    if (line.substr(0, tag.size()) != tag)
        return 0;
    line.remove_prefix(tag.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    // Text after the digits is ignored, so a carriage return at the end of the line does no harm.
    size_t n = 0;
    while (n < line.size() && line[n] >= '0' && line[n] <= '9')
        ++n;
    if (n == 0)
        return 0;
    uint64_t v = 0;
    // Stops once the value exceeds 32 bits, so the 64-bit sum cannot overflow however many digits
    // follow. A stored 4294967296 is returned as 4294967295.
    for (size_t i = 0; i < n && v <= 0xFFFFFFFFu; ++i)
        v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// Replaces the whole file with the one line that get_last_message reads. An empty network name is
// ignored.
void config::set_last_message(std::string_view network, uint32_t value) {
    std::string name = network_file_name(network);
    if (name.empty())
        return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "LastMessage %u\n", value);
    ensure_folders();
    write_file_atomic(config_path("Networks/" + name), buf, 0600);
}

} // namespace tv
