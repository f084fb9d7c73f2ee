// The two configuration records of the service link: their field lists, and how record B is
// applied.
#include "shell/rpc_message.h"

#include "foundation/config.h"
#include "foundation/log.h"

#include <type_traits>

namespace tv::rpc {

namespace {

// Where a configuration field travels, and what the service does with it when it comes in record
// B.
enum class carried {
    a_only,      // record A only
    both,        // both records; the service stores it from B
    both_owner,  // both; stored from B only when the owner or root sent it
    both_kept,   // both; read from B and not stored: it describes the sending process
    both_merged, // both; the per-peer map, merged entry by entry
};

// Record A (service to user interface) in wire order; record B (user interface to service) is the
// rows carried in both, in the same order.
template <class S, class F> void config_fields(S& c, F&& f) {
    using enum carried;
    f(c.server_key, enc::public_key, both_owner);
    f(c.srv_conn_mask, enc::u32, both);
    f(c.srv_conn_last, enc::u32, both);
    f(c.srv_addr, enc::blob{max_host_bytes, "SrvAddr"}, both_owner);
    f(c.srv_port, enc::u16, both_owner);
    f(c.srv_ssl_addr, enc::blob{max_host_bytes, "SrvSslAddr"}, both_owner);
    f(c.srv_ssl_port, enc::u16, both_owner);
    f(c.ssl_host, enc::blob{}, a_only);
    f(c.srv_proxy_auto, enc::u8, both);
    f(c.proxy_host, enc::blob{}, a_only);
    f(c.proxy_port, enc::u16, a_only);
    f(c.srv_proxy_addr, enc::blob{max_host_bytes, "SrvProxyAddr"}, both);
    f(c.srv_proxy_port, enc::u16, both);
    f(c.srv_proxy_user, enc::blob{max_credential_bytes, "SrvProxyUser"}, both);
    f(c.srv_proxy_pass, enc::blob{max_credential_bytes, "SrvProxyPass"}, both);
    f(c.srv_proxy_save_pass, enc::u8, both);
    f(c.fingerprint, enc::blob{}, a_only);
    f(c.service_mode, enc::u8, a_only);
    f(c.identity, enc::u32, a_only);
    f(c.own_public_key, enc::public_key, a_only);
    f(c.own_private_key, enc::private_key, a_only);
    f(c.nickname, enc::blob{}, a_only);
    f(c.build_tag, enc::blob{}, a_only);
    f(c.bits, enc::u32, both);
    f(c.status, enc::blob{max_status_bytes, "Status"}, both);
    f(c.bind_to, enc::u32, a_only);
    f(c.auto_login, enc::u8, a_only);
    f(c.retry_discovery, enc::u8, a_only);
    f(c.server_keepalive_ms, enc::u32, a_only);
    f(c.peer_keepalive_ms, enc::u32, a_only);
    f(c.ghost_keepalive_ms, enc::u32, a_only);
    f(c.ghost_timeout_ms, enc::u32, a_only);
    f(c.zombi_time_ms, enc::u32, a_only);
    f(c.unplaced_peer_ms, enc::u32, a_only);
    f(c.driver_flags, enc::u32, both);
    f(c.fix_udp_port, enc::u8, both);
    f(c.udp_port, enc::u16, both);
    f(c.fix_tcp_port, enc::u8, both);
    f(c.tcp_port, enc::u16, both);
    f(c.online_net, enc::blob_set{}, a_only);
    f(c.peer_infos,
      enc::peer_infos_t{max_peer_entries, max_label_format_bytes, "the per-peer settings"},
      both_merged);
    f(c.default_peer_info, enc::peer_info_t{max_label_format_bytes, "the default label format"},
      both);
    f(c.dummy_tap, enc::u8, a_only);
    f(c.tap_queue_size, enc::u32, a_only);
    f(c.net_capacity, enc::u32, a_only);
    f(c.rate_tx, enc::u32, a_only);
    f(c.rate_rx, enc::u32, a_only);
    f(c.block_ms_ports, enc::u8, both);
    f(c.engine_window, enc::u32, a_only);
    f(c.allow_service, enc::u8, a_only);
    f(c.alias_to_peer, enc::u32_map, a_only);
    f(c.peer_to_alias, enc::u32_map, a_only);
    f(c.obfuscate, enc::u8, a_only);
    f(c.nick_update, enc::u32, a_only);
    f(c.log_traffic, enc::u8, a_only);
    f(c.log_crypto, enc::u8, a_only);
    f(c.log_crypto_file, enc::wide{}, a_only);
    f(c.http_proxy, enc::u8, a_only);
    f(c.http_proxy_port, enc::u16, a_only);
    f(c.http_proxy_auth, enc::u8, a_only);
    f(c.http_proxy_user, enc::blob{}, a_only);
    f(c.http_proxy_pass, enc::blob{}, a_only);
    f(c.upnp, enc::u8, both);
    f(c.upnp_log, enc::u8, a_only);
    f(c.upnp_log_file, enc::wide{}, a_only);
    f(c.program_folder, enc::wide{}, a_only);
    f(c.config_folder, enc::wide{}, a_only);
    f(c.is_admin, enc::u8, a_only);
    f(c.remote_mode, enc::u8, both_kept);
    f(c.guide_page, enc::u32, both);
    f(c.guide_last, enc::u32, both);
    f(c.confirm_exit, enc::u8, both);
    f(c.show_offlines, enc::u8, both);
    f(c.guide_show, enc::u8, both);
    f(c.confirm_evict, enc::u8, both);
    f(c.tray_only, enc::u8, both);
    f(c.auto_update, enc::u8, both);
    f(c.updating_to, enc::version, a_only);
    f(c.program_version, enc::version, both_kept);
    f(c.ver_avail, enc::version, both);
    f(c.ver_shown, enc::version, both);
    f(c.update_url, enc::blob{}, a_only);
    f(c.update_setup_path, enc::wide{}, a_only);
    f(c.install_folder, enc::wide{max_path_bytes, "the installation folder"}, both);
    for (auto& w : c.window_state)
        f(w, enc::u32, both);
    f(c.im_enable, enc::u8, both);
    f(c.im_sound, enc::u8, both);
    f(c.im_blink, enc::u8, both);
    f(c.sound_path, enc::wide{max_path_bytes, "the sound file"}, both);
    f(c.dbl_click, enc::u32, both);
    f(c.srvany, enc::u8, a_only);
    f(c.tray_icon_hack, enc::u8, a_only);
    f(c.presence, enc::u8, both);
    f(c.status_peer, enc::u8, both);
    f(c.auto_away, enc::u8, both);
    f(c.auto_away_sec, enc::u32, both);
    f(c.custom_status, enc::blob{max_status_bytes, "CustomStatus"}, both);
    f(c.presence_override, enc::u8, both);
    f(c.away_saved_status, enc::blob{max_status_bytes, "the status kept while away"}, both);
    f(c.account_user, enc::blob{}, a_only);
    f(c.account_email, enc::blob{}, a_only);
    f(c.server_restart_time, enc::u32, a_only);
    f(c.server_downtime, enc::u32, a_only);
    f(c.custom_menu_item, enc::wide{max_menu_bytes, "CustomMenuItem"}, both);
    f(c.custom_menu_command, enc::wide{max_menu_bytes, "CustomMenuCommand"}, both);
    f(c.tun_reset, enc::u8, both);
    f(c.log_chats, enc::u8, both);
    f(c.no_typing, enc::u8, both);
    f(c.no_splash, enc::u8, both);
    f(c.gui_anyone, enc::u8, both_owner);
    f(c.gui_user, enc::wide_set{max_account_chars, max_gui_users, "GuiUser"}, both_owner);
    f(c.gui_perm_file, enc::wide{max_path_bytes, "GuiPermFile"}, both_owner);
    f(c.tree_msg_mask, enc::u32, both);
}

bytes start(uint8_t opcode) {
    bytes b;
    put_u8(b, opcode);
    return b;
}

msg_reader open_config(std::string_view msg) {
    msg_reader r{{}};
    if (open_message(msg, r) != op_config)
        throw parser::err{};
    return r;
}

// Hands the rows of record A, or of record B, to an encoder or decoder.
template <class W> auto record_a(W&& w) {
    return [&w](auto& v, auto e, carried) { w(v, e); };
}
template <class W> auto record_b(W&& w) {
    return [&w](auto& v, auto e, carried how) {
        if (how != carried::a_only)
            w(v, e);
    };
}

// Reads record A into c and tells whether it ended with the record.
bool read_record_a(std::string_view msg, config& c, read_rules rules) {
    msg_reader r = open_config(msg);
    config_fields(c, record_a(field_reader(r, rules)));
    return r.at_end();
}

// Applies the fields of a record B that has been read whole once already. A string or list over
// its bound is not taken: the service keeps its own.
class b_applier {
public:
    b_applier(msg_reader& in, config& c, sender_rights rights, const peer_filter& may_add)
        : m_in(in), m_c(c), m_rights(rights), m_may_add(may_add) {}
    int skipped() const { return m_skipped; }

    template <class T, class E> void operator()(T& mine, E e, carried how) {
        field_reader read(m_in, {.bounds = over_bound::keep});
        if (how == carried::a_only)
            return;
        if (how == carried::both)
            return read(mine, e);
        // What is over its bound leaves the sent value as the service's own.
        T sent = how == carried::both_merged ? T{} : mine;
        read(sent, e);
        if (how == carried::both_owner) {
            if (m_rights == sender_rights::owner) {
                mine = std::move(sent);
            } else {
                bytes theirs, ours;
                field_writer{theirs}(sent, e);
                field_writer{ours}(mine, e);
                m_skipped += theirs != ours;
            }
        } else if constexpr (std::is_same_v<T, std::map<uint32_t, tv::peer_info>>) {
            if (how == carried::both_merged)
                merge(sent);
        }
    }

private:
    // The user interface sets label settings and window places; text and blocked flag stay the
    // service's. Its copy names the peers the service told it of, all of which have a record here
    // already; other addresses would only grow the map, and with it every later record A.
    void merge(const std::map<uint32_t, tv::peer_info>& sent) {
        for (auto& [addr, s] : sent) {
            if (!m_c.peer_infos.contains(addr) && m_may_add && !m_may_add(addr))
                continue;
            tv::peer_info& p = m_c.lookup_peer_info(addr, false);
            p.label_type = s.label_type;
            p.label_format = s.label_format;
            for (int i = 0; i < 4; ++i)
                p.values[i] = s.values[i];
        }
    }

    msg_reader& m_in;
    config& m_c;
    sender_rights m_rights;
    const peer_filter& m_may_add;
    int m_skipped = 0;
};

} // namespace

bytes encode_config_a(const config& c) {
    count_form_scope form(true);
    bytes b = start(op_config);
    config_fields(c, record_a(field_writer(b)));
    return frame(b);
}

// Older services wrote the private key as n and d alone, and a stream does not say which form
// follows. The full form is taken when it reads the record to its end, the short one when only it
// does, and the full one again when neither does but it reads. Nothing is stored unless the whole
// record reads; a string or list over its bound keeps the value c had.
void decode_config_a(std::string_view msg, config& c) {
    count_form_scope form(true);
    enum fit { fails, reads, reads_to_end };
    auto try_form = [&](bool short_key) {
        try {
            config scratch;
            return read_record_a(msg, scratch,
                                 {.bounds = over_bound::unchecked, .short_private_key = short_key})
                       ? reads_to_end
                       : reads;
        } catch (const parser::err&) {
            return fails;
        }
    };
    fit full = try_form(false);
    bool short_key = full != reads_to_end && try_form(true) == reads_to_end;
    if (full == fails && !short_key)
        throw parser::err{};
    read_record_a(msg, c, {.bounds = over_bound::keep, .short_private_key = short_key});
}

bytes encode_config_b(const config& c, const bytes* changed_nickname) {
    count_form_scope form(true);
    bytes b = start(op_config);
    config_fields(c, record_b(field_writer(b)));
    if (changed_nickname != nullptr)
        field_writer{b}(*changed_nickname, enc::blob{});
    return frame(b);
}

int apply_config_b(std::string_view msg, config& c, sender_rights rights,
                   const peer_filter& may_add) {
    count_form_scope form(true);
    {
        config scratch;
        msg_reader r = open_config(msg);
        config_fields(scratch, record_b(field_reader(r, {.bounds = over_bound::unchecked})));
    }
    msg_reader r = open_config(msg);
    b_applier apply(r, c, rights, may_add);
    config_fields(c, apply);
    // A changed nickname behind the record: the server has taken it already, so the saved name
    // follows whoever changed it. Bytes that do not read as one are left as any other tail is.
    if (!r.at_end()) {
        try {
            bytes nick = c.nickname;
            field_reader{r, {.bounds = over_bound::keep}}(nick,
                                                         enc::blob{max_nickname_bytes, "Nickname"});
            c.nickname = std::move(nick);
        } catch (const parser::err&) {
            log_printf("rpc: bytes after a configuration record that are no nickname, ignored\n");
        }
    }
    c.request_save();
    return apply.skipped();
}

} // namespace tv::rpc
