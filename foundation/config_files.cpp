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
// Copies of bad or replaced files kept beside them ("tervane.ini.bad-1", ...).
constexpr unsigned keep_aside_max = 1000;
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

// The number of the first line longer than max, as for_each_line counts them; 0 when there is none.
unsigned first_long_line(std::string_view data, size_t max = line_max) {
    unsigned number = 0;
    while (!data.empty()) {
        ++number;
        size_t nl = data.find('\n');
        if ((nl == std::string_view::npos ? data.size() : nl) > max)
            return number;
        data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
    }
    return 0;
}

// Blank lines and comments are neither settings nor skipped lines.
bool blank_or_comment(std::string_view line) {
    size_t i = line.find_first_not_of(" \t\r");
    return i == std::string_view::npos || line[i] == '#';
}

std::string_view first_word(std::string_view line) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string_view::npos)
        return {};
    line.remove_prefix(b);
    return line.substr(0, line.find_first_of(" \t\r"));
}

const char* ok_text(bool ok) { return ok ? "ok" : "not found"; }

// What keeps a read of at most max bytes from giving a file's text ("" for ok and missing).
std::string read_fault(os::read_result r, size_t max, const std::string& why) {
    switch (r) {
    case os::read_result::empty:
        return "is empty";
    case os::read_result::too_big:
        return "is larger than " + std::to_string(max) + " bytes";
    case os::read_result::error:
        return why;
    default:
        return {};
    }
}

} // namespace

config::file_read config::read_key_file(const std::string& path) {
    std::string data, why;
    switch (os::read_file(path, settings_file_max, data, &why)) {
    case os::read_result::ok:
        break;
    case os::read_result::missing:
        log_printf("cfg: cannot open [%s]\n", path.c_str());
        return {file_state::missing, {}};
    case os::read_result::empty:
        log_printf("cfg: [%s] is empty\n", path.c_str());
        return {file_state::empty, {}};
    case os::read_result::too_big:
        why = read_fault(os::read_result::too_big, settings_file_max, why);
        log_printf("cfg: [%s] %s, ignored\n", path.c_str(), why.c_str());
        return {file_state::bad, why};
    case os::read_result::error:
        log_printf("cfg: cannot open [%s]: %s\n", path.c_str(), why.c_str());
        return {file_state::unreadable, why};
    }
    m_untrusted_file = IsAdmin() && os::file_owner(path) != 0;
    file_read r = read_key_lines(path, data);
    m_untrusted_file = false;
    return r;
}

bool config::read_key_text(const std::string& path, std::string_view data) {
    return read_key_lines(path, data).state == file_state::ok;
}

config::file_read config::read_key_lines(const std::string& path, std::string_view data) {
    file_read r;
    unsigned settings = 0, skipped = 0, first_skipped = 0;
    for_each_line(path, data, [&](std::string_view line, unsigned number) {
        key_line kl;
        if (!split_key_line(line, kl)) {
            // A key without a value is how a save writes an empty text: a setting left as it is.
            if (!blank_or_comment(line) && find_key(first_word(line)) == nullptr && skipped++ == 0)
                first_skipped = number;
            return true;
        }
        key_desc* k = find_key(kl.key);
        if (k == nullptr) {
            if (skipped++ == 0)
                first_skipped = number;
            return true;
        }
        if (!key_read_value(*k, unescape_crlf(kl.value))) {
            std::string key(kl.key);
            log_printf("cfg: [%s] bad value for %s\n", path.c_str(), key.c_str());
            log_printf("cfg: [%s] line %u and the lines after it ignored\n", path.c_str(), number);
            r = {file_state::bad, "bad value for " + key + " in line " + std::to_string(number)};
            return false;
        }
        k->flags |= key_seen;
        key_changed(*k);
        ++settings;
        return true;
    });
    // A file of nothing but over-long lines (a megabyte of NULs) holds no settings either.
    if (unsigned first_long = first_long_line(data);
        first_long != 0 && (skipped++ == 0 || first_long < first_skipped))
        first_skipped = first_long;
    if (skipped > 0)
        log_printf("cfg: [%s] %u line(s) without a setting skipped, the first is line %u\n",
                   path.c_str(), skipped, first_skipped);
    if (r.state == file_state::ok && settings == 0 && skipped > 0) {
        // Not a settings file at all (a binary file, some other text).
        r = {file_state::bad, "holds no settings"};
        log_printf("cfg: [%s] holds no settings, ignored\n", path.c_str());
    }
    return r;
}

bool config::read_rewritten_file(const std::string& path, file_read& r) {
    r = read_key_file(path);
    if (r.state == file_state::unreadable)
        return refuse(path, r.why);
    // The next save would replace it: what it holds is kept for the user to look at.
    if (r.state == file_state::bad)
        return keep_aside({path}, "bad");
    return true;
}

bool config::refuse(const std::string& file, const std::string& reason) {
    load_error = file + ": " + reason;
    log_printf("cfg: %s\n", load_error.c_str());
    return false;
}

bool config::keep_aside(const std::vector<std::string>& paths, const char* tag) {
    auto aside = [tag](const std::string& p, unsigned n) {
        return p + "." + tag + "-" + std::to_string(n);
    };
    unsigned n = 1;
    for (;; ++n) {
        if (n > keep_aside_max)
            return refuse(paths.front(), "cannot be kept: too many kept copies beside it");
        bool free = true;
        for (const std::string& p : paths)
            free = free && !os::path_exists(aside(p, n));
        if (free)
            break;
    }
    for (const std::string& p : paths) {
        if (!os::path_exists(p))
            continue;
        if (!os::rename_durable(p, aside(p, n)))
            return refuse(p, "cannot be renamed to " + aside(p, n) + ": " + os::last_error());
        log_printf("cfg: [%s] kept as [%s]\n", p.c_str(), aside(p, n).c_str());
    }
    return true;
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
    // A save asked for by other files (the peers change with every peer met) writes an unchanged
    // main file again only if it is gone: each write costs four waits for the disk on loop 0.
    std::string text = settings_text();
    if (text == m_main_written && os::path_exists(main))
        return true;
    if (!write_file_atomic(tmp, text, file_mode_private)) {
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
    m_main_written = std::move(text);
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

bool config::load_peers() {
    std::string data, why;
    std::string path = config_path("peers.ini");
    switch (os::read_file(path, settings_file_max, data, &why)) {
    case os::read_result::ok:
        if (read_peers_text(path, data))
            return true;
        // Not one record in it: the next save of the records would replace it.
        log_printf("cfg: [%s] holds no peer records, ignored\n", path.c_str());
        return keep_aside({path}, "bad");
    case os::read_result::error:
        return refuse(path, why);
    case os::read_result::too_big:
        // The next save of the records would replace it.
        log_printf("cfg: [%s] %s, ignored\n", path.c_str(),
                   read_fault(os::read_result::too_big, settings_file_max, why).c_str());
        return keep_aside({path}, "bad");
    default:
        return true;
    }
}

bool config::read_peers_text(const std::string& path, std::string_view data) {
    unsigned records = 0, skipped = 0;
    for_each_line(
        path, data,
        [&](std::string_view line, unsigned number) {
            uint32_t addr;
            peer_info p;
            if (parse_peer_info_line(line, addr, p)) {
                peer_infos[addr] = std::move(p);
                ++records;
            } else if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
                log_printf("cfg: [%s] line %u skipped\n", path.c_str(), number);
                ++skipped;
            }
            return true;
        },
        settings_file_max); // records of any length: this program writes them whole
    // Lines, but not one record among them: no peer file at all.
    return records > 0 || skipped == 0;
}

bool config::load_key_files() {
    finish_key_files();
    count_form_scope form(true);
    struct half {
        const char* name;
        bool (*check)(std::string_view);
        const char* holds;
        std::string path;
        std::string data;
        bool present = false;
        std::string fault; // what is wrong with a present file
    } halves[2] = {
        {"client.pub", check_public_key_record, "a public key record", {}, {}, false, {}},
        {"client.pri", check_private_key_record, "a private key record", {}, {}, false, {}}};
    for (half& h : halves) {
        h.path = config_path(h.name);
        std::string why;
        auto r = os::read_file(h.path, key_file_max, h.data, &why);
        h.present = r != os::read_result::missing;
        if (r == os::read_result::error) {
            log_printf("cfg: %s is unreadable\n", h.name);
            return refuse(h.path, why);
        }
        h.fault = read_fault(r, key_file_max, why);
        if (r == os::read_result::ok && !h.check(h.data))
            h.fault = std::string("does not hold ") + h.holds;
        log_printf("cfg: %s %s\n", h.name,
                   !h.present        ? "not found"
                   : h.fault.empty() ? "ok"
                                     : "is unreadable");
    }
    half& pub = halves[0];
    half& pri = halves[1];
    if (identity != 0) {
        // The server knows this identity by its key: no other key can stand in for it.
        for (const half& h : halves)
            if (!h.fault.empty())
                return refuse(h.path, h.fault);
        if (pub.present)
            own_public_key = pub.data;
        if (pri.present)
            own_private_key = pri.data;
        return true;
    }
    if (!pub.present && !pri.present)
        return true;
    // No identity: a whole pair is used for the enrolment; anything else would be replaced by a
    // new pair, so it is kept under other names.
    std::string fault;
    for (const half& h : halves)
        if (fault.empty() && !h.fault.empty())
            fault = std::string(h.name) + " " + h.fault;
    if (fault.empty() && !pub.present)
        fault = "client.pub is missing";
    if (fault.empty() && !pri.present)
        fault = "client.pri is missing";
    if (fault.empty() && key_record_modulus(pub.data) != key_record_modulus(pri.data))
        fault = "client.pub and client.pri are halves of different keys";
    if (fault.empty()) {
        log_printf("cfg: no identity yet, the key pair of client.pub and client.pri is used\n");
        own_public_key = pub.data;
        own_private_key = pri.data;
        return true;
    }
    log_printf("cfg: no identity yet and no usable key pair (%s), a new pair will replace it\n",
               fault.c_str());
    return keep_aside({pub.path, pri.path}, "old");
}

bool config::load_server_key() {
    std::string data, why;
    std::string path = program_path("tervane.key");
    auto r = os::read_file(path, key_file_max, data, &why);
    if (r != os::read_result::ok) {
        log_printf("cfg: cannot open [%s]\n", path.c_str());
        return refuse(path, r == os::read_result::missing ? std::string("is missing")
                                                          : read_fault(r, key_file_max, why));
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
    return refuse(path, "does not hold a public key record");
}

bool config::load_aliases() {
    std::string path = config_path("aliases.ini");
    std::string data, why;
    auto r = os::read_file(path, settings_file_max, data, &why);
    if (r == os::read_result::missing) {
        path = program_path("aliases.txt");
        r = os::read_file(path, settings_file_max, data, &why);
    }
    bool opened = r == os::read_result::ok || r == os::read_result::empty;
    log_printf("cfg: aliases.txt %s\n", ok_text(opened));
    if (r == os::read_result::error || r == os::read_result::too_big)
        return refuse(path, read_fault(r, settings_file_max, why));
    if (r == os::read_result::ok)
        read_aliases_text(path, data);
    return true;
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

bool config::load_routes() {
    std::string path = config_path("routes.ini");
    std::string data, why;
    auto r = os::read_file(path, settings_file_max, data, &why);
    // Routes limit what peers may send; a file that is there but cannot be read must not leave
    // every peer unlimited.
    if (r == os::read_result::error || r == os::read_result::too_big)
        return refuse(path, read_fault(r, settings_file_max, why));
    if (r == os::read_result::ok || r == os::read_result::empty)
        routed_tunneling = true;
    if (r == os::read_result::ok)
        read_routes_text(path, data);
    log_printf("cfg: read %u routes\n", static_cast<unsigned>(routes.size()));
    return true;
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

bool config::choose_folder() {
    if (!config_folder.empty())
        return false;
    bool old_settings = false;
    config scratch;
    scratch.service_mode = service_mode;
    scratch.registry = registry;
    scratch.program_folder = program_folder;
    scratch.register_keys();
    scratch.migrate_old_settings(false, old_settings);
    config_folder = scratch.config_folder.empty() ? default_config_folder() : scratch.config_folder;
    return old_settings;
}

bool config::read_main_files(load_state& st) {
    file_read r;
    if (!read_rewritten_file(config_path("client.id"), r))
        return false;
    if (r.state == file_state::ok) {
        st.client_id = identity;
        m_client_id_written = identity;
    }
    if (!read_rewritten_file(config_path("tervane.ini"), r))
        return false;
    st.main_ok = r.state == file_state::ok;
    if (!st.main_ok) {
        if (!read_rewritten_file(config_path("tervane-old.ini"), r))
            return false;
        if (r.state == file_state::ok) {
            log_printf("cfg: recovering from tervane-old.ini\n");
            st.main_ok = true;
            st.save_at_end = true;
        }
    }
    return true;
}

void config::settle_identity(load_state& st, bool old_settings) {
    if (!st.main_ok && identity == 0) {
        if (old_settings) {
            log_printf("cfg: recovering from the registry\n");
            bool unused = false;
            migrate_old_settings(true, unused);
            st.save_at_end = true;
        } else {
            st.first_start = true;
            return;
        }
    }
    log_printf("cfg: Identity [%s] [%s]\n", ip_to_str(identity).c_str(),
               ip_to_str(st.client_id).c_str());
    if (st.client_id != 0 && st.client_id != identity) {
        identity = st.client_id;
        st.save_at_end = true;
    }
}

bool config::read_other_files() {
    // Never written by this program: one that is bad has been logged and is left alone.
    std::string override_path = config_path("tervane-override.ini");
    if (file_read r = read_key_file(override_path); r.state == file_state::unreadable)
        return refuse(override_path, r.why);
    // Also on a first start: key files without an identity may hold the only copy of a key.
    if (!load_key_files())
        return false;
    // Also on a first start: the first save of the records must not replace records already there.
    return load_peers();
}

bool config::ensure_key_pair() {
    if (!own_public_key.empty() && !own_private_key.empty())
        return true;
    if (identity != 0) {
        log_printf("cfg: RSA key is missing (%08x)\n", identity);
        return refuse(config_path(own_public_key.empty() ? "client.pub" : "client.pri"),
                      "is missing, and identity " + ip_to_str(identity) + " needs its key");
    }
    log_printf("cfg: generting keypair ..\n");
    bytes pub, pri;
    if (key_source == nullptr || !key_source->generate(pub, pri)) {
        log_printf("cfg: cannot generate a key pair\n");
        return refuse(config_path("client.pri"), "no key pair could be generated for it");
    }
    own_public_key = std::move(pub);
    own_private_key = std::move(pri);
    key_pair_new = true;
    return true;
}

bool config::init() {
    register_keys();
    load_error.clear();
    log_printf("cfg: init()\n");

    const bool old_settings = choose_folder();
    log_printf("cfg: loading from [%s]\n", config_folder.c_str());
    // A folder that is missing is made by the first save; anything else in its place would make
    // this a first start that can never save.
    std::string why;
    if (os::check_folder(config_folder, why) == os::folder_state::other)
        return refuse(config_folder, why);

    load_state st;
    if (!read_main_files(st))
        return false;
    settle_identity(st, old_settings);
    if (!read_other_files() || !ensure_key_pair() || !load_server_key() || !load_aliases() ||
        !load_routes())
        return false;

    if (default_peer_info.label_type < 1 || default_peer_info.label_type > 3) {
        default_peer_info.label_type = 3;
        st.save_at_end = true;
    }
    apply_corrections();
    // The corrections moved the trace file into the configuration folder.
    log_crypto_setup(log_crypto, log_crypto_file);

    log_printf("cfg: ok\n");
    if (st.save_at_end)
        save();
    loaded = true;
    return true;
}

} // namespace tv
