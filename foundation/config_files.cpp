// Loading and saving the configuration files.
#include "foundation/config.h"

#include "foundation/config_registry.h"
#include "foundation/key_record.h"
#include "foundation/log.h"
#include "foundation/os/config_fs.h"
#include "foundation/oshelp.h"
#include "foundation/paths.h"

#include <cstdio>

namespace tv {

namespace {

// A settings file larger than this is not read at all.
constexpr size_t settings_file_max = 16 << 20;
// Longer lines are skipped whole, never split into pieces that would read as lines of their own.
constexpr size_t line_max = 64 << 10;
constexpr size_t key_file_max = 2048;
constexpr unsigned file_mode_private = 0600;
constexpr unsigned folder_mode_private = 0700;

constexpr const char main_header[] =
    "#\n#\tDO NOT MODIFY. Tervane recreates this file from scratch every time\n#\tit needs to "
    "modify it. "
    "Therefore any changes made to the file while\n#\tTervane is running will be lost. All custom "
    "settings "
    "must go into\n#\ttervane-override.ini file instead, which is a read-only file loaded\n#\tby "
    "Tervane on "
    "startup immediately after it loads tervane.ini.\n#\n\n#\n#\t%s\n#\n\n";

struct key_line {
    std::string_view key;
    std::string_view value;
};

// Splits one line (line feed already removed) into key and value; false for lines to skip.
bool split_key_line(std::string_view line, key_line& out) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string_view::npos || line[i] == '#')
        return false;
    line.remove_prefix(i);
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos)
        return false;
    size_t v = line.find_first_not_of(" \t", sp);
    if (v == std::string_view::npos)
        return false;
    out = {line.substr(0, sp), line.substr(v)};
    return true;
}

// Calls f(line, number) for every line of a file read whole; lines longer than max are logged and
// skipped.
template <class F>
void for_each_line(const std::string& path, std::string_view data, F&& f, size_t max = line_max) {
    unsigned number = 0;
    while (!data.empty()) {
        ++number;
        size_t nl = data.find('\n');
        std::string_view line = data.substr(0, nl);
        data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
        if (line.size() > max) {
            log_printf("cfg: [%s] line %u is too long, skipped\n", path.c_str(), number);
            continue;
        }
        if (!f(line, number))
            return;
    }
}

// Reads a file for a line-based reader; false (logged as the key-line reader does) when it cannot.
bool read_text_file(const std::string& path, std::string& data) {
    switch (os::read_file(path, settings_file_max, data)) {
    case os::read_result::ok:
        return true;
    case os::read_result::empty:
        log_printf("cfg: [%s] is empty\n", path.c_str());
        return false;
    case os::read_result::too_big:
        log_printf("cfg: fstat(%s) failed\n", path.c_str());
        return false;
    default:
        log_printf("cfg: cannot open [%s]\n", path.c_str());
        return false;
    }
}

const char* ok_text(bool ok) { return ok ? "ok" : "not found"; }

} // namespace

bool config::read_key_file(const std::string& path) {
    std::string data;
    if (!read_text_file(path, data))
        return false;
    m_untrusted_file = IsAdmin() && os::file_owner(path) != 0;
    bool ok = read_key_text(path, data);
    m_untrusted_file = false;
    return ok;
}

bool config::read_key_text(const std::string& path, std::string_view data) {
    bool ok = true;
    for_each_line(path, data, [&](std::string_view line, unsigned) {
        key_line kl;
        if (!split_key_line(line, kl))
            return true;
        key_desc* k = find_key(kl.key);
        if (k == nullptr)
            return true;
        if (!key_read_value(*k, unescape_crlf(kl.value))) {
            log_printf("cfg: [%s] bad value for %s\n", path.c_str(), std::string(kl.key).c_str());
            ok = false;
            return false;
        }
        k->flags |= key_seen;
        key_changed(*k);
        return true;
    });
    return ok;
}

std::string config::settings_text() {
    char head[sizeof main_header + 32];
    std::snprintf(head, sizeof head, main_header, ip_to_str(identity).c_str());
    std::string text = head;
    for (const auto& [name, k] : m_keys) {
        if (k.flags & key_no_save)
            continue;
        std::vector<std::string> values = key_values(name);
        for (const std::string& v : values) {
            char pad[32];
            std::snprintf(pad, sizeof pad, "%-20s ", name.c_str());
            text += pad;
            text += v;
            text += '\n';
        }
    }
    return text;
}

bool config::ensure_folders() {
    if (folders_made)
        return true;
    if (!MakeDirs(config_folder, folder_mode_private))
        return false;
    // The folder holds the private key and the enciphered proxy password.
    os::set_mode(config_folder, folder_mode_private);
    for (const char* sub : {"RSA Keys", "Networks", "Chat Logs"})
        MakeDirs(config_path(sub), folder_mode_private);
    folders_made = true;
    return true;
}

bool config::save_main_file() {
    // The new file is complete on disk before the old one is moved aside, so at every moment either
    // "tervane.ini" or "tervane-old.ini" holds a whole configuration.
    std::string main = config_path("tervane.ini");
    std::string old = config_path("tervane-old.ini");
    std::string tmp = config_path("tervane.ini.new");
    if (!write_file_atomic(tmp, settings_text(), file_mode_private)) {
        log_printf("cfg: cannot write [%s]\n", tmp.c_str());
        os::remove_file(tmp);
        return false;
    }
    if (os::path_exists(main) && !os::rename_durable(main, old)) {
        os::remove_file(tmp);
        return false;
    }
    if (!os::rename_durable(tmp, main))
        return false;
    os::remove_file(old);
    return true;
}

bool config::save_key_files() {
    if (!key_pair_new || identity == 0)
        return true;
    // Both new files are complete on disk before either old one is replaced; a crash between the
    // two renames leaves "client.pub.new", which the next load puts in place (see
    // finish_key_files).
    std::string pub = config_path("client.pub"), pri = config_path("client.pri");
    if (!write_file_atomic(pub + ".new", own_public_key, file_mode_private) ||
        !write_file_atomic(pri + ".new", own_private_key, file_mode_private) ||
        !os::rename_durable(pri + ".new", pri)) {
        log_printf("cfg: cannot write the key files\n");
        os::remove_file(pub + ".new");
        os::remove_file(pri + ".new");
        return false;
    }
    if (!os::rename_durable(pub + ".new", pub)) {
        log_printf("cfg: cannot write the key files\n");
        return false;
    }
    key_pair_new = false;
    return true;
}

void config::finish_key_files() {
    std::string pub = config_path("client.pub"), pri = config_path("client.pri");
    std::string pending, pri_data;
    count_form_scope form(true);
    if (os::read_file(pub + ".new", key_file_max, pending) == os::read_result::ok &&
        os::read_file(pri, key_file_max, pri_data) == os::read_result::ok &&
        check_public_key_record(pending) && check_private_key_record(pri_data) &&
        key_record_modulus(pending) == key_record_modulus(pri_data)) {
        // The private key was replaced, its public half was not yet.
        log_printf("cfg: completing an interrupted key save\n");
        if (!os::rename_durable(pub + ".new", pub)) {
            // The new file is the only copy of the public half of the key in use.
            log_printf("cfg: cannot complete the key save, client.pub.new kept\n");
            os::remove_file(pri + ".new");
            return;
        }
    }
    os::remove_file(pub + ".new");
    os::remove_file(pri + ".new");
}

bool config::save_peers() {
    if (!peers_changed)
        return true;
    log_printf("cfg: saving peers..\n");
    std::string text;
    for (const auto& [addr, p] : peer_infos)
        if (!p.temporary)
            text += peer_info_line(addr, p);
    if (!write_file_atomic(config_path("peers.ini"), text, file_mode_private)) {
        // The mark stays, so the next save tries again.
        log_printf("cfg: cannot write peers.ini\n");
        return false;
    }
    log_printf("cfg: done\n");
    peers_changed = false;
    return true;
}

bool config::save() {
    // The key files go first: a main file naming an Identity must never be on disk without them.
    if (!ensure_folders() || !save_key_files() || !save_main_file())
        return false;
    bool peers_ok = save_peers();
    if (identity != 0 && (identity_changed || identity != m_client_id_written ||
                          !os::path_exists(config_path("client.id")))) {
        char line[32];
        std::snprintf(line, sizeof line, "Identity %08x\n", identity);
        if (write_file_atomic(config_path("client.id"), line, file_mode_private)) {
            m_client_id_written = identity;
            identity_changed = false;
        } else {
            peers_ok = false;
        }
    }
    if (is_admin && registry != nullptr)
        registry->write_dword(reg_root::local_machine, vendor_key, "DriverFlags", driver_flags);
    if (!peers_ok)
        return false;
    save_requested = false;
    return true;
}

void config::load_peers() {
    std::string data;
    std::string path = config_path("peers.ini");
    if (os::read_file(path, settings_file_max, data) == os::read_result::ok)
        read_peers_text(path, data);
}

void config::read_peers_text(const std::string& path, std::string_view data) {
    for_each_line(
        path, data,
        [&](std::string_view line, unsigned number) {
            uint32_t addr;
            peer_info p;
            if (parse_peer_info_line(line, addr, p))
                peer_infos[addr] = std::move(p);
            else if (line.find_first_not_of(" \t\r") != std::string_view::npos)
                log_printf("cfg: [%s] line %u skipped\n", path.c_str(), number);
            return true;
        },
        settings_file_max); // records of any length: this program writes them whole
}

bool config::load_key_files(bool& ok) {
    ok = true;
    finish_key_files();
    count_form_scope form(true);
    std::string pub, pri;
    bool have_pub = false, have_pri = false;
    switch (os::read_file(config_path("client.pub"), key_file_max, pub)) {
    case os::read_result::missing:
        break;
    case os::read_result::ok:
        if (check_public_key_record(pub)) {
            have_pub = true;
            break;
        }
        [[fallthrough]];
    default:
        log_printf("cfg: client.pub is unreadable\n");
        ok = false;
        return false;
    }
    log_printf("cfg: client.pub %s\n", ok_text(have_pub));
    switch (os::read_file(config_path("client.pri"), key_file_max, pri)) {
    case os::read_result::missing:
        break;
    case os::read_result::ok:
        if (check_private_key_record(pri)) {
            have_pri = true;
            break;
        }
        [[fallthrough]];
    default:
        log_printf("cfg: client.pri is unreadable\n");
        ok = false;
        return false;
    }
    log_printf("cfg: client.pri %s\n", ok_text(have_pri));
    if (have_pub)
        own_public_key = pub;
    if (have_pri)
        own_private_key = pri;
    return true;
}

bool config::load_server_key() {
    std::string data;
    auto r = os::read_file(program_path("tervane.key"), key_file_max, data);
    if (r != os::read_result::ok) {
        log_printf("cfg: cannot open [%s]\n", program_path("tervane.key").c_str());
        return false;
    }
    // Shipped with two-byte counts; the compact form is accepted as well.
    for (bool compact : {false, true}) {
        count_form_scope form(compact);
        if (check_public_key_record(data)) {
            server_key = compact_public_key_record(data);
            log_printf("cfg: server key ok\n");
            return true;
        }
    }
    log_printf("cfg: server key is malformed\n");
    return false;
}

void config::load_aliases() {
    std::string path = config_path("aliases.ini");
    std::string data;
    auto r = os::read_file(path, settings_file_max, data);
    if (r == os::read_result::missing) {
        path = program_path("aliases.txt");
        r = os::read_file(path, settings_file_max, data);
    }
    bool opened = r == os::read_result::ok || r == os::read_result::empty;
    log_printf("cfg: aliases.txt %s\n", ok_text(opened));
    if (r == os::read_result::ok)
        read_aliases_text(path, data);
}

void config::read_aliases_text(const std::string& path, std::string_view data) {
    for_each_line(path, data, [&](std::string_view line, unsigned number) {
        key_line kl;
        uint32_t a, b;
        if (!split_key_line(line, kl))
            return true;
        // Both addresses must be virtual ones (5.0.0.0/8).
        if (!str_to_ip(kl.key, a) || !str_to_ip(kl.value, b) || (a & 0xFF000000) != 0x05000000 ||
            (b & 0xFF000000) != 0x05000000) {
            log_printf("cfg: [%s] line %u skipped\n", path.c_str(), number);
            return true;
        }
        alias_to_peer[b] = a;
        peer_to_alias[a] = b;
        return true;
    });
}

void config::load_routes() {
    std::string path = config_path("routes.ini");
    std::string data;
    auto r = os::read_file(path, settings_file_max, data);
    if (r == os::read_result::ok || r == os::read_result::empty)
        routed_tunneling = true;
    if (r == os::read_result::ok)
        read_routes_text(path, data);
    log_printf("cfg: read %u routes\n", static_cast<unsigned>(routes.size()));
}

void config::read_routes_text(const std::string& path, std::string_view data) {
    for_each_line(path, data, [&](std::string_view line, unsigned number) {
        key_line kl;
        uint32_t peer;
        if (!split_key_line(line, kl))
            return true;
        if (!str_to_ip(kl.key, peer)) {
            log_printf("cfg: [%s] line %u skipped\n", path.c_str(), number);
            return true;
        }
        std::vector<ip_range> list;
        std::string_view v = kl.value;
        while (!v.empty()) {
            size_t b = v.find_first_not_of(" \t");
            if (b == std::string_view::npos)
                break;
            v.remove_prefix(b);
            size_t e = v.find_first_of(" \t");
            ip_range range;
            if (parse_ip_range(v.substr(0, e), range))
                list.push_back(range);
            else
                log_printf("cfg: [%s] line %u: %s is no range\n", path.c_str(), number,
                           std::string(v.substr(0, std::min<size_t>(e, 64))).c_str());
            v.remove_prefix(e == std::string_view::npos ? v.size() : e);
        }
        routes[peer] = std::move(list);
        return true;
    });
}

void config::read_driver_flags() {
    driver_flags = 5;
    if (registry == nullptr)
        return;
    uint32_t v;
    if (registry->read_dword(reg_root::local_machine, vendor_key, "DisableDriverOnExit", v)) {
        driver_flags = v;
        registry->remove_value(reg_root::local_machine, vendor_key, "DisableDriverOnExit");
    }
    if (registry->read_dword(reg_root::local_machine, vendor_key, "DriverFlags", v))
        driver_flags = v;
    std::string loc;
    if (registry->read_string(reg_root::local_machine, vendor_key, "LocationW", loc))
        install_folder = loc;
}

void config::apply_corrections() {
    log_crypto_file = config_path("tervane-crypto.log");
    upnp_log_file = config_path("tervane-upnp.log");
    sound_path = program_path("tervane.wav");
    srv_conn_mask &= 7;
    srv_conn_last = 0;
    if (fingerprint_source) {
        bytes fp;
        if (fingerprint_source(fp))
            fingerprint = std::move(fp);
    }
    bits |= 0x182000;
    if (dbl_click == 4 && custom_menu_command.empty())
        dbl_click = 0;
    for (uint32_t* rate : {&rate_tx, &rate_rx})
        if (*rate >= 1 && *rate < 40960)
            *rate = 40960;
    if (udp_port == 0)
        fix_udp_port = false;
    read_driver_flags();
    if (no_low_band)
        bits &= ~4u;
    else
        bits |= 4u;
    if (compression)
        peer_bits |= 1;
}

std::string default_config_folder() {
    std::string f = tv::config_folder();
    return f.empty() ? os::home_folder() + "/.config/Tervane" : f;
}

bool config::init() {
    register_keys();
    log_printf("cfg: init()\n");

    bool old_settings = false;
    if (config_folder.empty()) {
        config scratch;
        scratch.service_mode = service_mode;
        scratch.registry = registry;
        scratch.program_folder = program_folder;
        scratch.register_keys();
        scratch.migrate_old_settings(false, old_settings);
        config_folder =
            scratch.config_folder.empty() ? default_config_folder() : scratch.config_folder;
    }
    log_printf("cfg: loading from [%s]\n", config_folder.c_str());

    bool save_at_end = false;
    uint32_t client_id = 0;
    if (read_key_file(config_path("client.id"))) {
        client_id = identity;
        m_client_id_written = identity;
    }

    bool main_ok = read_key_file(config_path("tervane.ini"));
    if (!main_ok && read_key_file(config_path("tervane-old.ini"))) {
        log_printf("cfg: recovering from tervane-old.ini\n");
        main_ok = true;
        save_at_end = true;
    }

    bool first_start = false;
    if (!main_ok && identity == 0) {
        if (old_settings) {
            log_printf("cfg: recovering from the registry\n");
            bool unused = false;
            migrate_old_settings(true, unused);
            save_at_end = true;
        } else {
            first_start = true;
        }
    }

    if (first_start) {
        read_key_file(config_path("tervane-override.ini"));
    } else {
        log_printf("cfg: Identity [%s] [%s]\n", ip_to_str(identity).c_str(),
                   ip_to_str(client_id).c_str());
        if (client_id != 0 && client_id != identity) {
            identity = client_id;
            save_at_end = true;
        }
        read_key_file(config_path("tervane-override.ini"));
        bool keys_ok;
        load_key_files(keys_ok);
        if (!keys_ok)
            return false;
        load_peers();
    }

    if (own_public_key.empty() || own_private_key.empty()) {
        if (identity != 0) {
            log_printf("cfg: RSA key is missing (%08x)\n", identity);
            return false;
        }
        log_printf("cfg: generting keypair ..\n");
        bytes pub, pri;
        if (key_source == nullptr || !key_source->generate(pub, pri)) {
            log_printf("cfg: cannot generate a key pair\n");
            return false;
        }
        own_public_key = std::move(pub);
        own_private_key = std::move(pri);
        key_pair_new = true;
    }

    if (!load_server_key())
        return false;
    load_aliases();
    load_routes();

    if (default_peer_info.label_type < 1 || default_peer_info.label_type > 3) {
        default_peer_info.label_type = 3;
        save_at_end = true;
    }
    apply_corrections();
    // The corrections moved the trace file into the configuration folder.
    log_crypto_setup(log_crypto, log_crypto_file);

    log_printf("cfg: ok\n");
    if (save_at_end)
        save();
    loaded = true;
    return true;
}

} // namespace tv
