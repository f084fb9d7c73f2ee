// The login's keys over RSA key records, and the server channel over a security association.
#include "engine/login_keys.h"

#include "foundation/text.h"
#include "transport/sa.h"

namespace tv {

namespace {

// The csx: an initiator association whose first word is the frame length (no SPI word).
class sa_server_channel : public server_sa {
public:
    // Takes over the association, which must not be null because the body uses it at once;
    // new_server_sa checks that first. The body goes through m_sa, as s is empty after the move.
    explicit sa_server_channel(std::unique_ptr<sa> s) : m_sa(std::move(s)) {
        m_sa->set_spi_word(false);
    }
    // A reference into the association, valid only while this channel lives; gi and gr return
    // fresh copies instead.
    const bytes& ni() const override { return m_sa->ni; }
    bytes gi() const override { return m_sa->gi.to_bytes(); }
    const bytes& nr() const override { return m_sa->nr; }
    bytes gr() const override { return m_sa->gr.to_bytes(); }
    bool set_responder(const bytes& nr, const bytes& gr) override {
        // Parsed into a local first, so an empty or unreadable value returns false with the stored
        // nonce and DH value unchanged.
        bignum g;
        if (gr.empty() || !g.from_bytes(gr))
            return false;
        m_sa->nr = nr;
        m_sa->gr = g;
        return true;
    }
    bool derive() override { return m_sa->derive(); }
    bool set_keys(const bytes& keymat) override { return m_sa->set_keys(keymat); }
    bool keyed() const override { return m_sa->keyed(); }
    void set_local_spi(uint32_t spi) override { m_sa->set_local_spi(spi); }
    void protect(bytes& frame) override { m_sa->protect(frame); }
    bool unprotect(bytes& frame) override { return m_sa->unprotect(frame); }

private:
    std::unique_ptr<sa> m_sa;
};

} // namespace

bytes rsa_login_keys::server_key_fingerprint() { return hex_str(key_fingerprint(m_server)); }

bytes rsa_login_keys::client_public_record() {
    // Has to be a named local, so that it exists until put_rsa_public has written the record.
    count_form_scope compact(true);
    bytes b;
    put_rsa_public(b, m_pub);
    return b;
}

bool rsa_login_keys::sign(std::string_view digest, bytes& sig) {
    return m_signer.sign(m_pub, m_priv, digest, sig);
}

bool rsa_login_keys::verify_server(std::string_view digest, std::string_view sig) {
    // The signature goes before the digest here, the reverse of this method's own order; both are
    // string views, so a mix-up would still compile.
    return rsa_verify(m_server, sig, digest);
}

std::unique_ptr<server_sa> rsa_login_keys::new_server_sa() {
    auto s = m_group.new_sa(true);
    if (!s)
        return nullptr;
    return std::make_unique<sa_server_channel>(std::move(s));
}

} // namespace tv
