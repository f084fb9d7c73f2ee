// A minimal native-mode client for the mediator's own tests, written apart from the engine's code.
#pragma once

#include "foundation/bytes.h"
#include "tests/mediator/os/net.h"
#include "tests/mediator/srv_crypto.h"

#include <memory>

namespace tv::med {

// Blocking, one connection; every read waits at most recv_timeout_ms (a guard against hangs only).
class test_client {
public:
    static constexpr int recv_timeout_ms = 10000;

    bool connect(endpoint to) {
        m_fd = tcp_connect_blocking(to, recv_timeout_ms);
        m_csx = link_crypto::make(true);
        return bool(m_fd);
    }
    link_crypto& csx() { return *m_csx; }
    int fd() const { return m_fd.get(); }

    // Message = type byte + payload; protected (or, before keying, length form with sequence 0).
    bytes frame(const bytes& msg) {
        bytes f(8, '\0');
        f += msg;
        m_csx->protect(f);
        return f;
    }
    bool send(const bytes& msg) { return write_all(m_fd.get(), frame(msg)); }
    bool send_raw(const bytes& f) { return write_all(m_fd.get(), f); }

    // The next frame, unprotected; seq gets its sequence word. False on close, time-out or a frame
    // that fails to unprotect.
    bool recv(bytes& msg, uint32_t* seq = nullptr, bool* was_clear = nullptr) {
        char len[4];
        if (!read_exact(m_fd.get(), len, 4))
            return false;
        uint32_t n = load_be32(len);
        if (n < 5 || n > 0x80000)
            return false;
        bytes f(len, 4);
        f.resize(4 + size_t(n));
        if (!read_exact(m_fd.get(), f.data() + 4, n))
            return false;
        if (was_clear)
            *was_clear = !m_csx->keyed();
        if (!m_csx->unprotect(f))
            return false;
        if (seq)
            *seq = load_be32(f.data() + 4);
        msg = f.substr(8);
        return true;
    }
    // True when the server closed the connection (EOF) before sending anything more.
    bool closed_by_server() {
        char c;
        return !read_exact(m_fd.get(), &c, 1);
    }

    // key_field: what HELO names the server key by (its fingerprint in lowercase hex).
    bytes helo(const bytes& key_field) {
        bytes m(1, '\x01');
        put_u8(m, 15);
        put_blob(m, key_field);
        put_blob(m, m_csx->own_nonce());
        put_blob(m, m_csx->own_public());
        return m;
    }
    // Reads the HELO answer [1, 1, Nr, Gr] and keys; false otherwise.
    bool take_helo_answer(const bytes& msg) {
        try {
            msg_reader r(msg);
            if (get_u8(r) != 1 || get_u8(r) != 1)
                return false;
            m_nr = get_blob(r);
            m_gr = get_blob(r);
            if (!r.at_end())
                return false;
        } catch (const parser::err&) {
            return false;
        }
        return m_csx->key(m_nr, m_gr);
    }
    bytes hash_i() const {
        return login_digest(m_csx->own_nonce(), m_nr, m_csx->own_public(), m_gr);
    }
    bytes hash_r() const {
        return login_digest(m_nr, m_csx->own_nonce(), m_gr, m_csx->own_public());
    }

private:
    unique_fd m_fd;
    std::unique_ptr<link_crypto> m_csx;
    bytes m_nr, m_gr;
};

} // namespace tv::med
