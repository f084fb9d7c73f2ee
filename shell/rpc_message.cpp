// The two configuration records of the service link: their field lists, and how record B is
// applied.
#include "shell/rpc_message.h"

#include "foundation/config.h"

#include <type_traits>

namespace tv::rpc {

namespace {

// Record A (service to user interface), in wire order.
template <class S, class F> void record_a(S& c, F&& f) {
    f(c.server_key, enc::public_key);
    f(c.srv_conn_mask, enc::u32);
    f(c.srv_conn_last, enc::u32);
    f(c.srv_addr, enc::blob{});
    f(c.srv_port, enc::u16);
    f(c.srv_ssl_addr, enc::blob{});
    f(c.srv_ssl_port, enc::u16);
    f(c.ssl_host, enc::blob{});
    f(c.srv_proxy_auto, enc::u8);
    f(c.proxy_host, enc::blob{});
    f(c.proxy_port, enc::u16);
    f(c.srv_proxy_addr, enc::blob{});
    f(c.srv_proxy_port, enc::u16);
    f(c.srv_proxy_user, enc::blob{});
    f(c.srv_proxy_pass, enc::blob{});
    f(c.srv_proxy_save_pass, enc::u8);
    f(c.fingerprint, enc::blob{});
    f(c.service_mode, enc::u8);
    f(c.identity, enc::u32);
    f(c.own_public_key, enc::public_key);
    f(c.own_private_key, enc::private_key);
    f(c.nickname, enc::blob{});
    f(c.build_tag, enc::blob{});
    f(c.bits, enc::u32);
    f(c.status, enc::blob{});
    f(c.bind_to, enc::u32);
    f(c.auto_login, enc::u8);
    f(c.retry_discovery, enc::u8);
    f(c.server_keepalive_ms, enc::u32);
    f(c.peer_keepalive_ms, enc::u32);
    f(c.ghost_keepalive_ms, enc::u32);
    f(c.ghost_timeout_ms, enc::u32);
    f(c.zombi_time_ms, enc::u32);
    f(c.unplaced_peer_ms, enc::u32);
    f(c.driver_flags, enc::u32);
    f(c.fix_udp_port, enc::u8);
    f(c.udp_port, enc::u16);
    f(c.fix_tcp_port, enc::u8);
    f(c.tcp_port, enc::u16);
    f(c.online_net, enc::blob_set{});
    f(c.peer_infos, enc::peer_infos);
    f(c.default_peer_info, enc::peer_info);
    f(c.dummy_tap, enc::u8);
    f(c.tap_queue_size, enc::u32);
    f(c.net_capacity, enc::u32);
    f(c.rate_tx, enc::u32);
    f(c.rate_rx, enc::u32);
    f(c.block_ms_ports, enc::u8);
    f(c.engine_window, enc::u32);
    f(c.allow_service, enc::u8);
    f(c.alias_to_peer, enc::u32_map);
    f(c.peer_to_alias, enc::u32_map);
    f(c.obfuscate, enc::u8);
    f(c.nick_update, enc::u32);
    f(c.log_traffic, enc::u8);
    f(c.log_crypto, enc::u8);
    f(c.log_crypto_file, enc::wide{});
    f(c.http_proxy, enc::u8);
    f(c.http_proxy_port, enc::u16);
    f(c.http_proxy_auth, enc::u8);
    f(c.http_proxy_user, enc::blob{});
    f(c.http_proxy_pass, enc::blob{});
    f(c.upnp, enc::u8);
    f(c.upnp_log, enc::u8);
    f(c.upnp_log_file, enc::wide{});
    f(c.program_folder, enc::wide{});
    f(c.config_folder, enc::wide{});
    f(c.is_admin, enc::u8);
    f(c.remote_mode, enc::u8);
    f(c.guide_page, enc::u32);
    f(c.guide_last, enc::u32);
    f(c.confirm_exit, enc::u8);
    f(c.show_offlines, enc::u8);
    f(c.guide_show, enc::u8);
    f(c.confirm_evict, enc::u8);
    f(c.tray_only, enc::u8);
    f(c.auto_update, enc::u8);
    f(c.updating_to, enc::version);
    f(c.program_version, enc::version);
    f(c.ver_avail, enc::version);
    f(c.ver_shown, enc::version);
    f(c.update_url, enc::blob{});
    f(c.update_setup_path, enc::wide{});
    f(c.install_folder, enc::wide{});
    for (auto& w : c.window_state)
        f(w, enc::u32);
    f(c.im_enable, enc::u8);
    f(c.im_sound, enc::u8);
    f(c.im_blink, enc::u8);
    f(c.sound_path, enc::wide{});
    f(c.dbl_click, enc::u32);
    f(c.srvany, enc::u8);
    f(c.tray_icon_hack, enc::u8);
    f(c.presence, enc::u8);
    f(c.status_peer, enc::u8);
    f(c.auto_away, enc::u8);
    f(c.auto_away_sec, enc::u32);
    f(c.custom_status, enc::blob{});
    f(c.presence_override, enc::u8);
    f(c.away_saved_status, enc::blob{});
    f(c.account_user, enc::blob{});
    f(c.account_email, enc::blob{});
    f(c.server_restart_time, enc::u32);
    f(c.server_downtime, enc::u32);
    f(c.custom_menu_item, enc::wide{});
    f(c.custom_menu_command, enc::wide{});
    f(c.tun_reset, enc::u8);
    f(c.log_chats, enc::u8);
    f(c.no_typing, enc::u8);
    f(c.no_splash, enc::u8);
    f(c.gui_anyone, enc::u8);
    f(c.gui_user, enc::wide_set{});
    f(c.gui_perm_file, enc::wide{});
    f(c.tree_msg_mask, enc::u32);
}

// What the service does with a field of record B.
enum class b_use {
    store,      // stored
    owner_only, // stored only when the owner or root sent it
    keep,       // read and not stored: it describes the sending process, not a setting
    peer_map,   // merged entry by entry
};

// Record B (user interface to service), in wire order; a field without a use is stored.
template <class S, class F> void record_b(S& c, F&& f) {
    using enum b_use;
    f(c.server_key, enc::public_key, owner_only);
    f(c.srv_conn_mask, enc::u32);
    f(c.srv_conn_last, enc::u32);
    f(c.srv_addr, enc::blob{}, owner_only);
    f(c.srv_port, enc::u16, owner_only);
    f(c.srv_ssl_addr, enc::blob{}, owner_only);
    f(c.srv_ssl_port, enc::u16, owner_only);
    f(c.srv_proxy_auto, enc::u8);
    f(c.srv_proxy_addr, enc::blob{});
    f(c.srv_proxy_port, enc::u16);
    f(c.srv_proxy_user, enc::blob{});
    f(c.srv_proxy_pass, enc::blob{});
    f(c.srv_proxy_save_pass, enc::u8);
    f(c.bits, enc::u32);
    f(c.status, enc::blob{});
    f(c.driver_flags, enc::u32);
    f(c.fix_udp_port, enc::u8);
    f(c.udp_port, enc::u16);
    f(c.fix_tcp_port, enc::u8);
    f(c.tcp_port, enc::u16);
    f(c.peer_infos, enc::peer_infos, peer_map);
    f(c.default_peer_info, enc::peer_info);
    f(c.block_ms_ports, enc::u8);
    f(c.upnp, enc::u8);
    f(c.remote_mode, enc::u8, keep);
    f(c.guide_page, enc::u32);
    f(c.guide_last, enc::u32);
    f(c.confirm_exit, enc::u8);
    f(c.show_offlines, enc::u8);
    f(c.guide_show, enc::u8);
    f(c.confirm_evict, enc::u8);
    f(c.tray_only, enc::u8);
    f(c.auto_update, enc::u8);
    f(c.program_version, enc::version, keep);
    f(c.ver_avail, enc::version);
    f(c.ver_shown, enc::version);
    f(c.install_folder, enc::wide{});
    for (auto& w : c.window_state)
        f(w, enc::u32);
    f(c.im_enable, enc::u8);
    f(c.im_sound, enc::u8);
    f(c.im_blink, enc::u8);
    f(c.sound_path, enc::wide{});
    f(c.dbl_click, enc::u32);
    f(c.presence, enc::u8);
    f(c.status_peer, enc::u8);
    f(c.auto_away, enc::u8);
    f(c.auto_away_sec, enc::u32);
    f(c.custom_status, enc::blob{});
    f(c.presence_override, enc::u8);
    f(c.away_saved_status, enc::blob{});
    f(c.custom_menu_item, enc::wide{});
    f(c.custom_menu_command, enc::wide{});
    f(c.tun_reset, enc::u8);
    f(c.log_chats, enc::u8);
    f(c.no_typing, enc::u8);
    f(c.no_splash, enc::u8);
    f(c.gui_anyone, enc::u8, owner_only);
    f(c.gui_user, enc::wide_set{}, owner_only);
    f(c.gui_perm_file, enc::wide{}, owner_only);
    f(c.tree_msg_mask, enc::u32);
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

// Reads record A into c and tells whether it ended with the record.
bool read_record_a(std::string_view msg, config& c, bool short_private_key) {
    msg_reader r = open_config(msg);
    record_a(c, field_reader(r, short_private_key));
    return r.at_end();
}

// Applies one field of a record B that has been read whole once already.
class b_applier {
public:
    b_applier(msg_reader& in, config& c, sender_rights rights)
        : m_in(in), m_c(c), m_rights(rights) {}
    int skipped() const { return m_skipped; }

    template <class T, class E> void operator()(T& mine, E e, b_use use = b_use::store) {
        if (use == b_use::store)
            return field_reader{m_in}(mine, e);
        T sent{};
        field_reader{m_in}(sent, e);
        if (use == b_use::owner_only) {
            if (m_rights == sender_rights::owner) {
                mine = std::move(sent);
            } else {
                bytes theirs, ours;
                field_writer{theirs}(sent, e);
                field_writer{ours}(mine, e);
                m_skipped += theirs != ours;
            }
        } else if constexpr (std::is_same_v<T, std::map<uint32_t, tv::peer_info>>) {
            if (use == b_use::peer_map)
                merge(sent);
        }
    }

private:
    // The user interface sets label settings and window places; text and blocked flag stay the
    // service's.
    void merge(const std::map<uint32_t, tv::peer_info>& sent) {
        for (auto& [addr, s] : sent) {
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
    int m_skipped = 0;
};

} // namespace

bytes encode_config_a(const config& c) {
    count_form_scope form(true);
    bytes b = start(op_config);
    record_a(c, field_writer(b));
    return frame(b);
}

// Older services wrote the private key as n and d alone, and a stream does not say which form
// follows. The full form is taken when it reads the record to its end, the short one when only it
// does, and the full one again when neither does but it reads. Nothing is stored unless the whole
// record reads.
void decode_config_a(std::string_view msg, config& c) {
    count_form_scope form(true);
    enum fit { fails, reads, reads_to_end };
    auto try_form = [&](bool short_key) {
        try {
            config scratch;
            return read_record_a(msg, scratch, short_key) ? reads_to_end : reads;
        } catch (const parser::err&) {
            return fails;
        }
    };
    fit full = try_form(false);
    bool short_key = full != reads_to_end && try_form(true) == reads_to_end;
    if (full == fails && !short_key)
        throw parser::err{};
    read_record_a(msg, c, short_key);
}

bytes encode_config_b(const config& c) {
    count_form_scope form(true);
    bytes b = start(op_config);
    record_b(c, [&](const auto& v, auto e, auto...) { field_writer{b}(v, e); });
    return frame(b);
}

int apply_config_b(std::string_view msg, config& c, sender_rights rights) {
    count_form_scope form(true);
    {
        config scratch;
        msg_reader r = open_config(msg);
        record_b(scratch, [&](auto& v, auto e, auto...) { field_reader{r}(v, e); });
    }
    msg_reader r = open_config(msg);
    b_applier apply(r, c, rights);
    record_b(c, apply);
    c.request_save();
    return apply.skipped();
}

} // namespace tv::rpc
