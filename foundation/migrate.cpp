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

// Decodes one old binary value with `read`, which must use all of it; a value that does not decode
// is left out with one line (the conversion runs once per start, so the line cannot repeat).
template <class Reader> void decode_value(const char* name, const bytes& value, Reader read) {
    bool whole = false;
    try {
        msg_reader r(value);
        whole = read(r) && r.at_end();
    } catch (const parser::err&) {
    }
    if (!whole)
        log_printf("cfg: %s value is malformed, ignored\n", name);
}

} // namespace

// The steps of one conversion, in the order migrate_old_settings runs them. A friend of config
// (it sets private state); lives only for the call.
class old_settings_migration {
public:
    old_settings_migration(config& c, reg_access& reg) : m_c(c), m_reg(reg), m_old(reg, m_loc) {}

    // Where the old settings are: the registry path and old data folder of the account the service
    // serves, or of the calling user. False when a service has no account to convert.
    bool find_locations() {
        std::string own_etc = default_config_folder();
        if (m_c.service_mode) {
            std::string account, hive;
            if (!m_reg.read_string(reg_root::local_machine, vendor_key, "AccountName", account) ||
                !m_reg.read_string(reg_root::local_machine, vendor_key, "AccountHive", hive))
                return false;
            log_printf("cfg: srv, [%s] [%s]\n", account.c_str(), hive.c_str());
            if (!m_reg.load_hive(account, hive)) {
                log_printf("cfg: srv, failed to load hive\n");
                return false;
            }
            std::string home = os::user_home(account);
            if (home.empty())
                home = hive.substr(0, hive.rfind('/'));
            m_loc.root = reg_root::users;
            m_loc.reg_path = account + "\\" + std::string(vendor_key);
            m_loc.old_path = home + below_home(data_home(), "/.local/share") + "/Tervane";
            m_loc.etc_path = home + below_home(own_etc, "/.config/Tervane");
        } else {
            log_printf("cfg: app, [%s]\n", "");
            m_loc.root = reg_root::current_user;
            m_loc.reg_path = vendor_key;
            m_loc.old_path = data_home() + "/Tervane";
            m_loc.etc_path = own_etc;
        }
        log_printf("cfg: reg_root [%08x]\n",
                   m_loc.root == reg_root::users ? hkey_users : hkey_current_user);
        log_printf("cfg: reg_path [%s]\n", m_loc.reg_path.c_str());
        log_printf("cfg: old_path [%s]\n", m_loc.old_path.c_str());
        log_printf("cfg: etc_path [%s]\n", m_loc.etc_path.c_str());
        return true;
    }

    // The old identity; false when there are no old settings.
    bool old_identity(uint32_t& id) {
        if (!m_old.dword("Identity", id))
            return false;
        log_printf("cfg: identity [%s]\n", ip_to_str(id).c_str());
        return true;
    }

    // True when this identity was converted before.
    bool converted_before(uint32_t id) {
        uint32_t converted;
        if (!m_old.dword("Identity.Converted", converted))
            return false;
        log_printf("cfg: converted [%s]\n", ip_to_str(converted).c_str());
        return converted == id;
    }

    // Makes the configuration folder (the old account's, unless one is chosen already).
    void make_folders() {
        log_printf("cfg: converting ..\n");
        if (m_c.config_folder.empty())
            m_c.config_folder = m_loc.etc_path;
        m_c.folders_made = false;
        m_c.ensure_folders();
    }

    // Every old value into the configuration object; the old binary values use two-byte counts.
    void read_values() {
        count_form_scope form(false);
        read_identity();
        read_switches();
        read_texts_and_numbers();
        read_window_and_networks();
        read_peer_lists();
    }

    // Writes the converted settings; false (nothing old touched) when they cannot be saved.
    bool save() {
        log_printf("cfg: loaded\n");
        m_c.peers_changed = true;
        m_c.identity_changed = true;
        m_c.key_pair_new = !m_c.own_public_key.empty() && !m_c.own_private_key.empty();
        // The save writes the adapter-driver flags back to the machine store; they must be the
        // stored ones, not this object's defaults.
        m_c.read_driver_flags();
        if (!m_c.save()) {
            log_printf("cfg: cannot save the converted settings\n");
            return false;
        }
        log_printf("cfg: saved\n");
        return true;
    }

    // Marks the conversion done and removes the values that the files now hold.
    void mark_converted(uint32_t id) {
        if (m_c.service_mode) {
            m_reg.write_string(reg_root::local_machine, vendor_key, "Profile", m_c.config_folder);
            log_printf("cfg: service fixed up\n");
        }
        m_reg.remove_value(reg_root::local_machine, vendor_key, "AccountName");
        m_reg.remove_value(reg_root::local_machine, vendor_key, "AccountHive");
        m_reg.remove_value(m_loc.root, m_loc.reg_path, "Nodes");
        m_reg.remove_value(m_loc.root, m_loc.reg_path, "Peers");
        m_reg.write_dword(m_loc.root, m_loc.reg_path, "Identity.Converted", id);
        log_printf("cfg: registry config converted\n");
    }

    // The peers' public keys of the old data folder, one file per address.
    void copy_known_keys() {
        int keys = 0;
        std::string key_folder = m_loc.old_path + "/Known Public Keys";
        for (const std::string& name : os::list_dir(key_folder)) {
            uint32_t addr;
            std::string data;
            if (name.find_first_of(" \t") != std::string::npos || !str_to_ip(name, addr) ||
                os::read_file(key_folder + "/" + name, 1 << 16, data) != os::read_result::ok)
                continue;
            if (write_file_atomic(m_c.config_path("RSA Keys/" + name + ".pub"), data, 0600))
                ++keys;
        }
        log_printf("cfg: %d known public keys\n", keys);
    }

    // The networks' last message marks; the old key goes once every mark is written.
    void copy_notices() {
        std::string notices = m_loc.reg_path + "\\Notices";
        std::vector<std::pair<std::string, uint32_t>> marks;
        if (!m_reg.list_dwords(m_loc.root, notices, marks))
            return;
        bool all_written = true;
        for (const auto& [net, mark] : marks) {
            m_c.set_last_message(net, mark);
            all_written = all_written && m_c.get_last_message(net) == mark;
        }
        log_printf("cfg: %d network notices\n", static_cast<int>(marks.size()));
        if (all_written)
            m_reg.remove_key(m_loc.root, notices);
    }

private:
    // The values are read in the old order; where two set one field (ShowChat and ImEnable), the
    // later one wins.
    void read_identity() {
        m_old.text("SrvAddr", m_c.srv_addr);
        m_old.word("SrvPort2", m_c.srv_port);
        m_old.u32("Identity", m_c.identity);
        bytes key;
        if (m_old.binary("Key", key))
            decode_value("Key", key, [this](msg_reader& r) {
                bytes pub, pri;
                copy_key_record(r, 0, pub);
                copy_key_record(r, 1, pri);
                if (!r.at_end())
                    return false;
                m_c.own_public_key = std::move(pub);
                m_c.own_private_key = std::move(pri);
                return true;
            });
        m_old.text("Nick", m_c.nickname);
        m_old.u32("Bits", m_c.bits);
    }

    void read_switches() {
        config& c = m_c;
        m_old.boolean("AutoConnect", c.auto_login);
        const std::pair<const char*, bool*> bools[] = {
            {"RetryDiscovery", &c.retry_discovery},
            {"GuideShow", &c.guide_show},
            {"ConfirmExit", &c.confirm_exit},
            {"ConfirmEvict", &c.confirm_evict},
            {"ShowOfflines", &c.show_offlines},
            {"TrayOnly", &c.tray_only},
            {"LogTraffic", &c.log_traffic},
            {"AutoUpdate", &c.auto_update},
            {"ImSound", &c.im_sound},
            {"ImBlink", &c.im_blink},
            {"TrayIconHack", &c.tray_icon_hack},
            {"Presence", &c.presence},
            {"StatusPeer", &c.status_peer},
            {"AutoAway", &c.auto_away},
            {"BlockByDefault", &c.default_peer_info.blocked},
            {"BlockMSPorts", &c.block_ms_ports},
            {"AllowService", &c.allow_service},
            {"RoutedTunneling", &routed_tunneling},
        };
        for (const auto& [name, field] : bools)
            m_old.boolean(name, *field);
    }

    void read_texts_and_numbers() {
        config& c = m_c;
        const std::pair<const char*, uint32_t*> dwords[] = {
            {"GuidePage", &c.guide_page},      {"GuideLast", &c.guide_last},
            {"DblClick", &c.dbl_click},        {"AutoAwaySec", &c.auto_away_sec},
            {"RateTx", &c.rate_tx},            {"RateRx", &c.rate_rx},
        };
        for (const auto& [name, field] : dwords)
            m_old.u32(name, *field);
        m_old.version("VerAvail", c.ver_avail);
        m_old.version("UpdatingTo", c.updating_to);
        uint32_t label_type;
        if (m_old.dword("LabelType", label_type))
            c.default_peer_info.label_type = static_cast<uint8_t>(label_type);
        m_old.text("LabelFormat", c.default_peer_info.label_format);
        m_old.text("CustomStatus", c.custom_status);
        m_old.boolean("ShowChat", c.im_enable);
        m_old.boolean("ImEnable", c.im_enable);
        m_old.word("FixPort", c.udp_port);
        m_old.u32("NicQueueSize", c.tap_queue_size);
        bytes status_value;
        if (m_old.binary("Status", status_value))
            c.status = status_value;
        m_old.text("CustomMenuItem", c.custom_menu_item);
        m_old.text("CustomMenuCommand", c.custom_menu_command);
        std::string bind;
        if (m_old.string("BindTo", bind))
            str_to_ip(bind, c.bind_to);
    }

    void read_window_and_networks() {
        bytes ws;
        if (m_old.binary("WindowState", ws))
            decode_value("WindowState", ws, [this](msg_reader& r) {
                int32_t w[5];
                for (int32_t& x : w)
                    x = static_cast<int32_t>(get_u32(r));
                if (!r.at_end())
                    return false;
                for (int i = 0; i < 5; ++i)
                    m_c.window_state[i] = w[i];
                return true;
            });
        bytes nets;
        if (m_old.binary("Networks", nets))
            decode_value("Networks", nets, [this](msg_reader& r) {
                std::vector<bytes> names;
                while (!r.at_end())
                    names.push_back(get_blob(r));
                m_c.online_net.insert(names.begin(), names.end());
                return true;
            });
    }

    // Old per-peer lists; a later record for an address replaces the fields of an earlier one.
    void read_peer_lists() {
        for (const char* list : {"Nodes", "Peers", "Peers2"}) {
            bytes value;
            if (!m_old.binary(list, value))
                continue;
            bool nodes = std::string_view(list) == "Nodes";
            try {
                msg_reader r(value);
                while (!r.at_end())
                    read_peer_record(r, nodes, std::string_view(list) == "Peers2");
            } catch (const parser::err&) {
                if (!nodes)
                    log_printf("%s list is malformed\n", list);
            }
        }
    }

    void read_peer_record(msg_reader& r, bool nodes, bool peers2) {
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
            if (static_cast<int32_t>(values[0]) < 0 || static_cast<int32_t>(values[1]) < 0 ||
                (values[2] != 0 && values[2] < 300) || (values[3] != 0 && values[3] < 120))
                return;
        } else {
            for (int i = 0; i < 4; ++i)
                values[i] = peer_info{}.values[i];
        }
        peer_info& p = m_c.lookup_peer_info(addr, false);
        p.text = rec.text;
        p.blocked = rec.blocked;
        p.label_type = rec.label_type > 3 ? 0 : rec.label_type;
        p.label_format = rec.label_format;
        for (int i = 0; i < 4; ++i)
            p.values[i] = values[i];
    }

    config& m_c;
    reg_access& m_reg;
    locations m_loc;
    old_values m_old;
};

void config::migrate_old_settings(bool force, bool& old_identity) {
    old_identity = false;
    if (registry == nullptr)
        return;
    old_settings_migration m(*this, *registry);
    uint32_t old_id;
    if (!m.find_locations() || !m.old_identity(old_id))
        return;
    old_identity = old_id != 0;
    if (!force && m.converted_before(old_id))
        return;
    m.make_folders();
    m.read_values();
    // Nothing old is deleted and the conversion is not marked done until the files are on disk:
    // a failed save leaves the registry as it was, to be converted again at the next start.
    if (!m.save())
        return;
    m.mark_converted(old_id);
    m.copy_known_keys();
    m.copy_notices();
}

} // namespace tv
