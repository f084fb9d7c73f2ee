// The test mediation server's crypto over the toolkit: digests, AES, RSA, DH; its own link framing.
#include "tests/mediator/srv_crypto.h"

#include "transport/crypto.h"

#include "transport/dh.h"
#include "transport/rsa.h"

#include <openssl/bn.h>

#include <map>
#include <mutex>
#include <optional>

namespace tv::med {

namespace {

constexpr size_t dh_bytes = 256; // the 2048-bit group: shared secrets are this long
constexpr size_t mac_bytes = 12;
constexpr size_t block = 16;
constexpr uint32_t rsa_exponent = 65537;

// The private record carries no public exponent: e is the inverse of d modulo lcm(p-1, q-1).
bool public_exponent(const rsa_private_key& k, bignum& e) {
    // Without both factors there is no lcm to invert d against.
    if (k.p.is_zero() || k.q.is_zero())
        return false;
    BN_CTX* ctx = BN_CTX_new();
    bignum p1 = k.p, q1 = k.q, phi, g, l, rem;
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    // Each step needs the result of the one before, so the chain stops at the first failure, a
    // null ctx included. With p = 11, q = 7 and d = 7: the product is 60, the gcd 2, the lcm 30,
    // and e = 13 because 7 * 13 = 91 = 3 * 30 + 1. The inverse fails when d shares a factor with
    // the lcm.
    bool ok = ctx && BN_mul(phi.get(), p1.get(), q1.get(), ctx) &&
              BN_gcd(g.get(), p1.get(), q1.get(), ctx) &&
              BN_div(l.get(), rem.get(), phi.get(), g.get(), ctx) &&
              BN_mod_inverse(e.get(), k.d.get(), l.get(), ctx) != nullptr;
    BN_CTX_free(ctx);
    return ok;
}

class toolkit_server_key final : public server_key {
public:
    toolkit_server_key(rsa_public_key pub, rsa_private_key priv)
        : m_pub(std::move(pub)), m_priv(std::move(priv)) {}

    bytes private_record() const override {
        bytes b;
        return put_rsa_private(b, m_priv);
    }
    bytes public_record() const override {
        bytes b;
        return put_rsa_public(b, m_pub);
    }
    bytes key_file_record() const override {
        // The scope object must stay alive while public_record runs: it switches the count form,
        // so the same writer yields the two-byte layout.
        count_form_scope two_byte(false);
        return public_record();
    }
    bytes sign(std::string_view digest) const override {
        bytes sig;
        rsa_sign(m_priv, digest, sig);
        return sig;
    }

private:
    rsa_public_key m_pub;
    rsa_private_key m_priv;
};

} // namespace

bytes sha0(std::string_view data) { return sha0_desc->digest(data); }

std::string hex_lower(std::string_view data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The byte has to be unsigned: a negative char would shift to a negative index into digits.
    // 0x1B gives "1b".
    for (unsigned char c : data) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

bytes hmac_sha0(std::string_view key, std::string_view data, size_t out_len) {
    auto mac = hmac_new(*sha0_desc, key, static_cast<uint32_t>(out_len));
    bytes out(out_len, '\0');
    mac->mac(data.data(), data.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

// Each round hashes all the output so far, both nonces and a counter that starts at 1. The output
// grows 20, 40, 60 bytes and the loop ends after three rounds, so callers get 60 bytes, of which
// set_keymat uses the first 52.
bytes link_keymat(std::string_view k, std::string_view ni, std::string_view nr) {
    bytes km;
    for (uint8_t c = 1; km.size() < 52; ++c) {
        bytes in = km;
        in.append(ni);
        in.append(nr);
        in.push_back(static_cast<char>(c));
        km += hmac_sha0(k, in);
    }
    return km;
}

bytes login_digest(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
    bytes m;
    put_u8(m, 15);
    put_blob(m, a);
    put_blob(m, b);
    put_blob(m, c);
    put_blob(m, d);
    return sha0(m);
}

std::unique_ptr<server_key> server_key::generate(int bits) {
    rsa_public_key pub;
    rsa_private_key priv;
    if (!rsa_generate(static_cast<uint32_t>(bits), rsa_exponent, pub, priv))
        return nullptr;
    return std::make_unique<toolkit_server_key>(std::move(pub), std::move(priv));
}

std::unique_ptr<server_key> server_key::from_private_record(std::string_view rec) {
    rsa_private_key priv;
    try {
        // A truncated record makes the reader throw, and leftover bytes fail at_end; both end in
        // nullptr, and the partly filled key is dropped.
        msg_reader r(rec);
        get_rsa_private(r, priv);
        if (!r.at_end())
            return nullptr;
    } catch (const parser::err&) {
        return nullptr;
    }
    rsa_public_key pub;
    // Only the modulus can be copied from the private record; the exponent has to be computed.
    pub.n = priv.n;
    if (!public_exponent(priv, pub.e))
        return nullptr;
    return std::make_unique<toolkit_server_key>(std::move(pub), std::move(priv));
}

bool rsa_verify_digest(std::string_view n, std::string_view e, std::string_view sig,
                       std::string_view digest) {
    rsa_public_key k;
    if (!k.n.from_bytes(n) || !k.e.from_bytes(e))
        return false;
    return rsa_verify(k, sig, digest);
}

namespace {

// A fixed private value (the known-answer tests, a server told to use one, the fuzz target that
// sets up thousands of links) meets the same peer value again and again: the public values and
// shared secrets of the last few fixed values are kept, so a repeat costs no exponentiation.
// Fresh random values never repeat and bypass it.
class dh_memo {
public:
    // g^x mod p as big-endian bytes; empty when x is unusable.
    bytes public_value(std::string_view x) {
        // The lock is held through the exponentiation, so a second caller with the same value
        // waits and then finds the stored result.
        std::lock_guard g(m_mu);
        bytes key(x);
        if (auto it = m_pub.find(key); it != m_pub.end())
            return it->second;
        bignum bx, pub;
        bytes out;
        if (bx.from_bytes(x) && dh_public(dh_group14(), bx, pub))
            out = pub.to_bytes();
        // An empty result is stored too, so an unusable x is not tried again while its entry
        // lasts.
        keep(m_pub, std::move(key), out);
        return out;
    }
    // peer^x mod p, or nullopt when the peer's value is refused.
    std::optional<bytes> shared(std::string_view x, std::string_view peer_public) {
        std::lock_guard g(m_mu);
        auto key = std::make_pair(bytes(x), bytes(peer_public));
        if (auto it = m_shared.find(key); it != m_shared.end())
            return it->second;
        bignum bx, peer, k;
        // Stays nullopt when the peer's value is refused, and that refusal is remembered like a
        // secret.
        std::optional<bytes> out;
        if (bx.from_bytes(x) && peer.from_bytes(peer_public) &&
            dh_shared(dh_group14(), bx, peer, k))
            out = k.to_bytes();
        keep(m_shared, std::move(key), out);
        return out;
    }

private:
    static constexpr size_t kept = 16;
    template <class M, class K, class V> static void keep(M& m, K&& k, const V& v) {
        // A full map is emptied whole instead of dropping its oldest entry, so neither map exceeds
        // 16 entries. Losing one costs only a new computation.
        if (m.size() >= kept)
            m.clear();
        m.emplace(std::forward<K>(k), v);
    }

    std::mutex m_mu;
    std::map<bytes, bytes> m_pub;
    std::map<std::pair<bytes, bytes>, std::optional<bytes>> m_shared;
};

dh_memo& fixed_dh() {
    static dh_memo m;
    return m;
}

// The constructor computes the public value, key() turns the peer's values into the shared secret
// and key material, and set_keymat builds the cipher and MAC from that. Until then protect writes
// only a length and unprotect passes frames through. One cipher object serves both directions, so
// the IV is set before each use.
class native_link final : public link_crypto {
public:
    native_link(bool initiator, std::string_view x, bytes nonce, bool fixed)
        : m_initiator(initiator), m_fixed(fixed), m_nonce(std::move(nonce)) {
        // The memo looks values up by their bytes, so a fixed x is kept in that form and m_x stays
        // unset.
        if (m_fixed) {
            m_fixed_x = bytes(x);
            m_public = fixed_dh().public_value(x);
            return;
        }
        bignum pub;
        if (m_x.from_bytes(x) && dh_public(dh_group14(), m_x, pub))
            m_public = pub.to_bytes();
    }

    const bytes& own_nonce() const override { return m_nonce; }
    bytes own_public() const override { return m_public; }
    bool keyed() const override { return m_keyed; }
    bytes shared_secret() const override { return m_k; }

    bool key(std::string_view peer_nonce, std::string_view peer_public) override {
        // Values outside [2, p-2] are refused; both ends key with Z's minimal bytes followed by
        // zeros up to the modulus length.
        if (m_fixed) {
            auto k = fixed_dh().shared(m_fixed_x, peer_public);
            if (!k)
                return false;
            m_k = *k;
        } else {
            bignum peer, k;
            if (!peer.from_bytes(peer_public) || !dh_shared(dh_group14(), m_x, peer, k))
                return false;
            m_k = k.to_bytes();
        }
        // A secret of any other length is refused before key material is derived from it.
        if (m_k.size() != dh_bytes)
            return false;
        const bytes pn(peer_nonce);
        // The initiator's own nonce is Ni and the responder's is Nr, so the role decides the order
        // and both ends derive the same keys.
        bytes km = m_initiator ? link_keymat(m_k, m_nonce, pn) : link_keymat(m_k, pn, m_nonce);
        return set_keymat(km);
    }

    bool set_keymat(std::string_view km) override {
        if (km.size() < 52)
            return false;
        // Bytes 0 to 31 are the AES-256 key and bytes 32 to 51 the MAC key; anything beyond 52 is
        // ignored.
        auto* k = reinterpret_cast<const uint8_t*>(km.data());
        m_cbc = cbc_new(aes_desc->new_context(256, 1, k));
        m_mac = hmac_new(*sha0_desc, km.substr(32, 20), mac_bytes);
        m_keyed = bool(m_cbc) && bool(m_mac);
        return m_keyed;
    }

    void protect(bytes& frame) override {
        if (!m_keyed) {
            // The length leaves out its own four bytes: a 20-byte frame carries 16. The sequence
            // word is not written and no sequence number is used up.
            store_be32(frame.data(), static_cast<uint32_t>(frame.size() - 4));
            return;
        }
        seal(frame, false, 0);
    }

    // The link must be keyed first, since seal uses the cipher and MAC without checking and there
    // is no unkeyed form here.
    void protect_datagram(bytes& d, uint32_t spi) override { seal(d, true, spi); }

    bool unprotect(bytes& f) override {
        if (!m_keyed)
            return true;
        size_t n = f.size();
        // The shortest sealed frame is 8 header bytes, one 16-byte block, a 16-byte IV and a
        // 12-byte MAC, 52 in all. Without header and MAC the rest must be whole blocks.
        if (n < 52 || (n - 20) % block != 0)
            return false;
        uint8_t mac[mac_bytes];
        // The MAC covers header, ciphertext and IV and is checked before decryption, so an altered
        // frame never reaches the padding checks.
        m_mac->mac(f.data(), n - mac_bytes, mac);
        if (bytes(reinterpret_cast<char*>(mac), mac_bytes) != f.substr(n - mac_bytes))
            return false;
        auto* p = reinterpret_cast<uint8_t*>(f.data());
        // For a 68-byte frame this is 68 - 8 - 16 - 12 = 32 bytes of ciphertext, with the IV
        // directly after it.
        size_t clen = n - 8 - block - mac_bytes;
        m_cbc->set_iv(p + n - mac_bytes - block);
        m_cbc->decrypt(p + 8, p + 8, clen);
        // The last plaintext byte counts the padding, itself included; the other padding bytes
        // must be zero.
        uint8_t pad = p[8 + clen - 1];
        if (pad < 1 || pad > block)
            return false;
        for (size_t i = 2; i <= pad; ++i)
            if (p[8 + clen - i] != 0)
                return false;
        f.resize(8 + clen - pad);
        return true;
    }

private:
    // Expects at least the 8 header bytes, since a shorter frame would make the subtraction wrap.
    // With 5 bytes after the header pad is 11, ten zeros and the count, and the frame ends up 8 +
    // 16 + 16 + 12 = 52 bytes long. A body of whole blocks gets a full extra block, so there is
    // always a count to read.
    void seal(bytes& f, bool spi_form, uint32_t spi) {
        size_t m = f.size() - 8;
        size_t pad = block - m % block;
        f.append(pad - 1, '\0');
        f.push_back(static_cast<char>(pad));
        uint8_t iv[block];
        random_bytes(iv, block);
        size_t clen = m + pad;
        f.append(reinterpret_cast<char*>(iv), block);
        // The pointer is taken only after the appends, because growing the frame can move its
        // buffer.
        auto* p = reinterpret_cast<uint8_t*>(f.data());
        m_cbc->set_iv(p + 8 + clen);
        m_cbc->encrypt(p + 8, p + 8, clen);
        // The MAC is not appended yet, so its size is added by hand: 40 + 12 - 4 = 48 for a
        // 52-byte frame. Both header words must be in place before the MAC is computed over them.
        store_be32(p, spi_form ? spi : static_cast<uint32_t>(f.size() + mac_bytes - 4));
        store_be32(p + 4, m_tx_seq++);
        uint8_t mac[mac_bytes];
        m_mac->mac(f.data(), f.size(), mac);
        f.append(reinterpret_cast<char*>(mac), mac_bytes);
    }

    bool m_initiator;
    bool m_fixed;
    bignum m_x;       // a fresh random private value
    bytes m_fixed_x;  // or a fixed one, whose results the memo keeps
    bytes m_nonce;
    bytes m_public;
    bytes m_k;
    bool m_keyed = false;
    uint32_t m_tx_seq = 1;
    std::unique_ptr<cbc> m_cbc;
    std::unique_ptr<hmac_desc> m_mac;
};

} // namespace

std::unique_ptr<link_crypto> link_crypto::make(bool initiator) {
    bytes x, nonce;
    random_fill(x, dh_bytes);
    uint8_t r;
    random_bytes(&r, 1);
    // The low five bits of r add 0 to 31 bytes: r = 0xE5 gives 64 + 5 = 69. A responder ignores r.
    random_fill(nonce, initiator ? 64 + (r & 31) : 64);
    return std::make_unique<native_link>(initiator, x, nonce, false);
}

std::unique_ptr<link_crypto> link_crypto::make(bool initiator, std::string_view x,
                                               std::string_view nonce) {
    // The last argument sends these links through the shared memo; the nonce is taken as given,
    // whatever its length.
    return std::make_unique<native_link>(initiator, x, bytes(nonce), true);
}

} // namespace tv::med
