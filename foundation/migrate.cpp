// Conversion of the settings an earlier release kept in the registry into configuration files.
#include "foundation/config.h"

#include "foundation/config_registry.h"
#include "foundation/log.h"
#include "foundation/os/config_fs.h"
#include "foundation/oshelp.h"

namespace tv {

namespace {

// Windows' numbers for the two roots, as the log shows them.
constexpr uint32_t hkey_current_user = 0x80000001;
constexpr uint32_t hkey_users = 0x80000003;

struct locations {
    reg_root root = reg_root::current_user;
    std::string reg_path;
    std::string old_path;
    std::string etc_path;
};

std::string data_home() {
    std::string d = GetSpecialFolder(folder_local_app_data);
    return d.empty() ? os::home_folder() + "/.local/share" : d;
}

// The part of one of our own folders below our home folder, so that it can be placed below another
// account's home.
std::string below_home(const std::string& path, const char* fallback) {
    std::string home = os::home_folder();
    if (!home.empty() && path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
        path[home.size()] == '/')
        return path.substr(home.size());
    return fallback;
}

// Reads the old binary values, whose counts are in the two-byte form; the caller holds that form.
class old_values {
public:
    old_values(reg_access& reg, const locations& loc) : m_reg(reg), m_loc(loc) {}

    bool dword(const char* name, uint32_t& v) {
        return m_reg.read_dword(m_loc.root, m_loc.reg_path, name, v);
    }
    bool string(const char* name, std::string& v) {
        return m_reg.read_string(m_loc.root, m_loc.reg_path, name, v);
    }
    bool binary(const char* name, bytes& v) {
        return m_reg.read_binary(m_loc.root, m_loc.reg_path, name, v);
    }
    void boolean(const char* name, bool& field) {
        uint32_t v;
        if (dword(name, v) && v <= 1)
            field = v == 1;
    }
    void word(const char* name, uint16_t& field) {
        uint32_t v;
        if (dword(name, v) && v <= 0xFFFF)
            field = static_cast<uint16_t>(v);
    }
    void u32(const char* name, uint32_t& field) {
        uint32_t v;
        if (dword(name, v))
            field = v;
    }
    void text(const char* name, std::string& field) {
        std::string v;
        if (string(name, v))
            field = std::move(v);
    }
    void version(const char* name, version_num& field) {
        std::string v;
        if (string(name, v))
            ver_parse(v, field);
    }

private:
    reg_access& m_reg;
    const locations& m_loc;
};

void copy_key_record(msg_reader& r, uint8_t kind, bytes& out_compact) {
    if (get_u8(r) != kind)
        throw parser::err{};
    std::vector<bytes> numbers;
    numbers.push_back(get_blob(r));
    numbers.push_back(get_blob(r));
    if (kind == 1 && !r.at_end())
        for (int i = 0; i < 5; ++i)
            numbers.push_back(get_blob(r));
    count_form_scope form(true);
    out_compact.clear();
    put_u8(out_compact, kind);
    for (const bytes& n : numbers)
        put_blob(out_compact, n);
}

} // namespace

void config::migrate_old_settings(bool force, bool& old_identity) {
    old_identity = false;
    if (registry == nullptr)
        return;
    reg_access& reg = *registry;
    locations loc;
    std::string own_etc = default_config_folder();
    std::string account;
    if (service_mode) {
        std::string hive;
        if (!reg.read_string(reg_root::local_machine, vendor_key, "AccountName", account) ||
            !reg.read_string(reg_root::local_machine, vendor_key, "AccountHive", hive))
            return;
        log_printf("cfg: srv, [%s] [%s]\n", account.c_str(), hive.c_str());
        if (!reg.load_hive(account, hive)) {
            log_printf("cfg: srv, failed to load hive\n");
            return;
        }
        std::string home = os::user_home(account);
        if (home.empty())
            home = hive.substr(0, hive.rfind('/'));
        loc.root = reg_root::users;
        loc.reg_path = account + "\\" + std::string(vendor_key);
        loc.old_path = home + below_home(data_home(), "/.local/share") + "/Tervane";
        loc.etc_path = home + below_home(own_etc, "/.config/Tervane");
    } else {
        log_printf("cfg: app, [%s]\n", "");
        loc.root = reg_root::current_user;
        loc.reg_path = vendor_key;
        loc.old_path = data_home() + "/Tervane";
        loc.etc_path = own_etc;
    }
    log_printf("cfg: reg_root [%08x]\n",
               loc.root == reg_root::users ? hkey_users : hkey_current_user);
    log_printf("cfg: reg_path [%s]\n", loc.reg_path.c_str());
    log_printf("cfg: old_path [%s]\n", loc.old_path.c_str());
    log_printf("cfg: etc_path [%s]\n", loc.etc_path.c_str());

    old_values old(reg, loc);
    uint32_t old_id;
    if (!old.dword("Identity", old_id))
        return;
    old_identity = old_id != 0;
    log_printf("cfg: identity [%s]\n", ip_to_str(old_id).c_str());
    if (!force) {
        uint32_t converted;
        if (old.dword("Identity.Converted", converted)) {
            log_printf("cfg: converted [%s]\n", ip_to_str(converted).c_str());
            if (converted == old_id)
                return;
        }
    }

    log_printf("cfg: converting ..\n");
    if (config_folder.empty())
        config_folder = loc.etc_path;
    folders_made = false;
    ensure_folders();

    {
        count_form_scope form(false);
        old.text("SrvAddr", srv_addr);
        old.word("SrvPort2", srv_port);
        old.u32("Identity", identity);
        bytes key;
        if (old.binary("Key", key)) {
            try {
                msg_reader r(key);
                bytes pub, pri;
                copy_key_record(r, 0, pub);
                copy_key_record(r, 1, pri);
                if (r.at_end()) {
                    own_public_key = std::move(pub);
                    own_private_key = std::move(pri);
                }
            } catch (const parser::err&) {
            }
        }
        old.text("Nick", nickname);
        old.u32("Bits", bits);
        old.boolean("AutoConnect", auto_login);
        const std::pair<const char*, bool*> bools[] = {
            {"RetryDiscovery", &retry_discovery},
            {"GuideShow", &guide_show},
            {"ConfirmExit", &confirm_exit},
            {"ConfirmEvict", &confirm_evict},
            {"ShowOfflines", &show_offlines},
            {"TrayOnly", &tray_only},
            {"LogTraffic", &log_traffic},
            {"AutoUpdate", &auto_update},
            {"ImSound", &im_sound},
            {"ImBlink", &im_blink},
            {"TrayIconHack", &tray_icon_hack},
            {"Presence", &presence},
            {"StatusPeer", &status_peer},
            {"AutoAway", &auto_away},
            {"BlockByDefault", &default_peer_info.blocked},
            {"BlockMSPorts", &block_ms_ports},
            {"AllowService", &allow_service},
            {"RoutedTunneling", &routed_tunneling},
        };
        for (const auto& [name, field] : bools)
            old.boolean(name, *field);
        const std::pair<const char*, uint32_t*> dwords[] = {
            {"GuidePage", &guide_page},      {"GuideLast", &guide_last}, {"DblClick", &dbl_click},
            {"AutoAwaySec", &auto_away_sec}, {"RateTx", &rate_tx},       {"RateRx", &rate_rx},
        };
        for (const auto& [name, field] : dwords)
            old.u32(name, *field);
        old.version("VerAvail", ver_avail);
        old.version("UpdatingTo", updating_to);
        uint32_t label_type;
        if (old.dword("LabelType", label_type))
            default_peer_info.label_type = static_cast<uint8_t>(label_type);
        old.text("LabelFormat", default_peer_info.label_format);
        old.text("CustomStatus", custom_status);
        old.boolean("ShowChat", im_enable);
        old.boolean("ImEnable", im_enable);
        old.word("FixPort", udp_port);
        old.u32("NicQueueSize", tap_queue_size);
        bytes status_value;
        if (old.binary("Status", status_value))
            status = status_value;
        old.text("CustomMenuItem", custom_menu_item);
        old.text("CustomMenuCommand", custom_menu_command);
        std::string bind;
        if (old.string("BindTo", bind))
            str_to_ip(bind, bind_to);
        bytes ws;
        if (old.binary("WindowState", ws)) {
            try {
                msg_reader r(ws);
                int32_t w[5];
                for (int32_t& x : w)
                    x = static_cast<int32_t>(get_u32(r));
                if (r.at_end())
                    for (int i = 0; i < 5; ++i)
                        window_state[i] = w[i];
            } catch (const parser::err&) {
            }
        }
        bytes nets;
        if (old.binary("Networks", nets)) {
            try {
                msg_reader r(nets);
                std::vector<bytes> names;
                while (!r.at_end())
                    names.push_back(get_blob(r));
                online_net.insert(names.begin(), names.end());
            } catch (const parser::err&) {
            }
        }

        // Old per-peer lists; a later record for an address replaces the fields of an earlier one.
        for (const char* list : {"Nodes", "Peers", "Peers2"}) {
            bytes value;
            if (!old.binary(list, value))
                continue;
            bool peers2 = std::string_view(list) == "Peers2";
            bool nodes = std::string_view(list) == "Nodes";
            msg_reader r(value);
            try {
                while (!r.at_end()) {
                    peer_info rec;
                    uint32_t addr = get_u32(r);
                    if (nodes) {
                        rec.blocked = get_u8(r) != 0;
                        rec.label_type = get_u8(r);
                        get_blob(r, rec.text);
                        get_blob(r, rec.label_format);
                        get_u8(r); // the peer's public key record, not kept
                        get_blob(r);
                        get_blob(r);
                    } else {
                        get_blob(r, rec.text);
                        rec.blocked = get_u8(r) != 0;
                        rec.label_type = get_u8(r);
                        get_blob(r, rec.label_format);
                    }
                    uint32_t values[4] = {0, 0, 0, 0};
                    if (peers2) {
                        for (uint32_t& v : values)
                            v = get_u32(r);
                        if (static_cast<int32_t>(values[0]) < 0 ||
                            static_cast<int32_t>(values[1]) < 0 ||
                            (values[2] != 0 && values[2] < 300) ||
                            (values[3] != 0 && values[3] < 120))
                            continue;
                    } else {
                        for (int i = 0; i < 4; ++i)
                            values[i] = peer_info{}.values[i];
                    }
                    peer_info& p = lookup_peer_info(addr, false);
                    p.text = rec.text;
                    p.blocked = rec.blocked;
                    p.label_type = rec.label_type > 3 ? 0 : rec.label_type;
                    p.label_format = rec.label_format;
                    for (int i = 0; i < 4; ++i)
                        p.values[i] = values[i];
                }
            } catch (const parser::err&) {
                if (!nodes)
                    log_printf("%s list is malformed\n", list);
            }
        }
    }

    log_printf("cfg: loaded\n");
    peers_changed = true;
    identity_changed = true;
    key_pair_new = !own_public_key.empty() && !own_private_key.empty();
    // The save writes the adapter-driver flags back to the machine store; they must be the stored
    // ones, not this object's defaults.
    read_driver_flags();
    // Nothing old is deleted and the conversion is not marked done until the files are on disk:
    // a failed save leaves the registry as it was, to be converted again at the next start.
    if (!save()) {
        log_printf("cfg: cannot save the converted settings\n");
        return;
    }
    log_printf("cfg: saved\n");

    if (service_mode) {
        reg.write_string(reg_root::local_machine, vendor_key, "Profile", config_folder);
        log_printf("cfg: service fixed up\n");
    }
    reg.remove_value(reg_root::local_machine, vendor_key, "AccountName");
    reg.remove_value(reg_root::local_machine, vendor_key, "AccountHive");
    reg.remove_value(loc.root, loc.reg_path, "Nodes");
    reg.remove_value(loc.root, loc.reg_path, "Peers");
    reg.write_dword(loc.root, loc.reg_path, "Identity.Converted", old_id);
    log_printf("cfg: registry config converted\n");

    int keys = 0;
    std::string key_folder = loc.old_path + "/Known Public Keys";
    for (const std::string& name : os::list_dir(key_folder)) {
        uint32_t addr;
        std::string data;
        if (name.find_first_of(" \t") != std::string::npos || !str_to_ip(name, addr) ||
            os::read_file(key_folder + "/" + name, 1 << 16, data) != os::read_result::ok)
            continue;
        if (write_file_atomic(config_path("RSA Keys/" + name + ".pub"), data, 0600))
            ++keys;
    }
    log_printf("cfg: %d known public keys\n", keys);

    std::string notices = loc.reg_path + "\\Notices";
    std::vector<std::pair<std::string, uint32_t>> marks;
    if (reg.list_dwords(loc.root, notices, marks)) {
        bool all_written = true;
        for (const auto& [net, mark] : marks) {
            set_last_message(net, mark);
            all_written = all_written && get_last_message(net) == mark;
        }
        log_printf("cfg: %d network notices\n", static_cast<int>(marks.size()));
        if (all_written)
            reg.remove_key(loc.root, notices);
    }
}

} // namespace tv
