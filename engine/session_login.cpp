// The login: HELO, then ENRL for a new client or AUTH for a known one, and the pre-shared secret.
#include "engine/login.h"
#include "engine/session.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace tv {

void session::send_helo() {
    if (io_mode == io_native) {
        m_csx = m_keys.new_server_sa();
        if (!m_csx) {
            raise_error(50, err_local, 0);
            return;
        }
    } else if (!m_csx) {
        // The secure channel reports its handshake (and so makes the csx) before the link is ready.
        raise_error(51, err_local, 0);
        return;
    }
    log_printf("sending helo ..\n");
    log_printf("c2s: sending HELO ...\n");
    log_crypto_hex("", "Kfp", m_keys.server_key_fingerprint());
    log_crypto_hex("", "Ni", m_csx->ni());
    log_crypto_bn("", "Gi", m_csx->gi());
    bytes m;
    put_u8(m, msg::helo);
    put_u8(m, login_version);
    put_blob(m, m_keys.server_key_fingerprint());
    put_blob(m, m_csx->ni());
    put_blob(m, m_csx->gi());
    set_state(st_helo, 0);
    send_to_server(m);
    m_login_deadline = clock_ms() + login_timeout_ms;
}

void session::on_helo(msg_reader& r) {
    uint8_t code = get_u8(r);
    log_printf("received helo %d\n", int(code));
    if (code != 1) {
        raise_error(52, err_code, code, &r);
        return;
    }
    bytes nr = get_blob(r);
    bytes gr = get_blob(r);
    expect_end(r);
    log_printf("c2s: Received HELO\n");
    log_crypto_hex("", "Nr", nr);
    log_crypto_bn("", "Gr", gr);
    if (!m_csx->set_responder(nr, gr)) {
        log_printf("ses: server DH value refused\n");
        raise_error(53, err_crypto, 0);
        return;
    }
    m_cfg.set_conn_last(io_mode);
    m_cfg.request_save();
    set_state(st_helo, 1);
    if (io_mode == io_native) {
        if (!m_csx->derive()) {
            raise_error(54, err_local, 0);
            return;
        }
        m_link_keyed = true;
    }
    if (m_cfg.identity() != 0)
        send_auth();
    else
        send_enrl();
}

// HashI / HashR of this link.
bytes session::login_digest(bool client) const {
    if (io_mode == io_native) {
        if (client)
            return login_hash_native(m_csx->ni(), m_csx->nr(), m_csx->gi(), m_csx->gr());
        return login_hash_native(m_csx->nr(), m_csx->ni(), m_csx->gr(), m_csx->gi());
    }
    return login_hash_channel(client, m_traffic_hash);
}

void session::send_enrl() {
    log_printf("sending enrl ..\n");
    log_printf("c2s: sending ENRL ...\n");
    bytes m;
    put_u8(m, msg::enrl);
    m += m_keys.client_public_record();
    put_blob(m, m_cfg.nickname());
    put_blob(m, m_cfg.build_tag());
    put_blob(m, m_cfg.machine_fingerprint());
    send_to_server(m);
    set_state(st_enrl, 0);
}

void session::on_enrl(msg_reader& r) {
    uint8_t code = get_u8(r);
    if (code != 1) {
        log_printf("received enrl %d\n", int(code));
        raise_error(55, err_code, code, &r);
        return;
    }
    uint32_t id = get_u32(r);
    bytes sig = get_blob(r);
    uint32_t spi = get_u32(r);
    expect_end(r);
    log_printf("c2s: received ENRL\n");
    log_printf("     Addr = %s\n", ip_to_str(id).c_str());
    log_crypto_hex("", "SigR", sig);
    bytes hash_r = login_digest(false);
    log_crypto_hex("", "HashR", hash_r);
    if (!m_keys.verify_server(hash_r, sig)) {
        log_printf("ses: server signature does not verify\n");
        raise_error(56, err_crypto, 0);
        return;
    }
    m_server_verified = true;
    m_server_spi = spi;
    m_csx->set_local_spi(spi);
    log_printf("received enrl %d %08x\n", 1, id);
    m_cfg.set_identity(id);
    // A server ping or a peer's first datagram may follow the answer at once: the packet thread
    // needs the new address as well as the server's SPI now, not at the next slow tick.
    sync_path_options();
    m_cfg.request_save();
    set_state(st_enrl, 1);
    upnp_step();
}

void session::send_auth() {
    uint32_t id = m_cfg.identity();
    log_printf("c2s: sending AUTH ...\n");
    log_printf("     Addr = %s\n", ip_to_str(id).c_str());
    bytes hash_i = login_digest(true);
    log_crypto_hex("", "HashI", hash_i);
    bytes sig;
    uint8_t method;
    if (m_psk.empty()) {
        if (!m_keys.sign(hash_i, sig)) {
            raise_error(57, err_local, 0);
            return;
        }
        log_printf("sending auth ..\n");
        method = 1;
    } else {
        sig = login_hmac(m_psk, hash_i);
        log_printf("sending auth (psk) ..\n");
        log_crypto_hex("", "Psk", m_psk);
        method = 2;
    }
    log_crypto_hex("", "SigI", sig);
    bytes m;
    put_u8(m, msg::auth);
    put_u32(m, id);
    put_u8(m, method);
    put_blob(m, sig);
    put_blob(m, m_cfg.build_tag());
    put_blob(m, m_cfg.machine_fingerprint());
    send_to_server(m);
    set_state(st_auth, 0);
}

void session::on_auth(msg_reader& r) {
    uint8_t code = get_u8(r);
    log_printf("received auth %d\n", int(code));
    if (code != 1) {
        if (m_psk.empty()) {
            raise_error(58, err_code, code, &r);
            return;
        }
        // The server no longer takes the secret: sign with the key instead.
        m_psk.clear();
        send_auth();
        return;
    }
    bytes sig = get_blob(r);
    uint32_t spi = get_u32(r);
    expect_end(r);
    log_printf("c2s: received AUTH\n");
    bytes hash_r = login_digest(false);
    log_crypto_hex("", "HashR", hash_r);
    log_crypto_hex("", "SigR", sig);
    bool ok;
    if (m_psk.empty()) {
        ok = m_keys.verify_server(hash_r, sig);
    } else {
        ok = mac_equal(sig, login_hmac(m_psk, hash_r));
        if (!ok)
            m_psk.clear();
    }
    if (!ok) {
        log_printf("ses: server signature does not verify\n");
        raise_error(59, err_crypto, 0);
        return;
    }
    m_server_verified = true;
    m_server_spi = spi;
    m_csx->set_local_spi(spi);
    sync_path_options(); // a server ping may follow the answer at once
    // The server sends this connection's networks afresh; working tunnels stay until it says
    // otherwise.
    m_members->new_login();
    set_state(st_auth, 1);
    upnp_step();
}

void session::on_secret(msg_reader& r) {
    bytes psk = get_blob(r);
    expect_end(r);
    m_psk = std::move(psk);
    log_printf("c2s: received SECRET\n");
    log_crypto_hex("", "Psk", m_psk);
}

void session::on_traffic_hash(const bytes& digest, const bytes& keymat) {
    m_csx = m_keys.new_server_sa();
    if (!m_csx) {
        raise_error(60, err_local, 0);
        return;
    }
    if (!m_csx->set_keys(keymat)) {
        // An unkeyed association would carry the server link in clear.
        m_csx.reset();
        raise_error(61, err_local, 0);
        return;
    }
    m_traffic_hash = digest;
    m_link_keyed = true;
}

} // namespace tv
