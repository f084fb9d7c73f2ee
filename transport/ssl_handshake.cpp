// Record protection, key schedule and handshake messages of the secure channel.
#include "transport/ssl_handshake.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace tv {

namespace {

const uint8_t* u8p(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// P_hash of RFC 2246 5: HMAC(secret, A(i) || seed) for A(0) = seed, A(i) = HMAC(secret, A(i-1)).
bytes p_hash(const hash_desc& h, std::string_view secret, std::string_view seed, size_t n) {
    auto mac = hmac_new(h, secret, h.output_size());
    bytes out;
    if (!mac)
        return out;
    const size_t len = h.output_size();
    bytes a(seed), block(len, '\0'), in;
    while (out.size() < n) {
        bytes next(len, '\0');
        mac->mac(a.data(), a.size(), reinterpret_cast<uint8_t*>(next.data()));
        a = next;
        in = a;
        in.append(seed);
        mac->mac(in.data(), in.size(), reinterpret_cast<uint8_t*>(block.data()));
        out.append(block);
    }
    out.resize(n);
    return out;
}

uint16_t be16(std::string_view b, size_t at) {
    return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

// Reads a 16-bit length and that many bytes; false when it runs past the end or is empty.
bool take_value(std::string_view body, size_t& at, std::string_view& v) {
    if (body.size() - at < 2)
        return false;
    size_t n = be16(body, at);
    at += 2;
    if (n == 0 || body.size() - at < n)
        return false;
    v = body.substr(at, n);
    at += n;
    return true;
}

} // namespace

bytes ssl_prf(std::string_view secret, std::string_view label, std::string_view seed, size_t n) {
    // Rounded up for an odd length: 5 bytes give half = 3, so MD5 takes bytes 0 to 2 and SHA-1
    // bytes 2 to 4.
    const size_t half = (secret.size() + 1) / 2;
    bytes ls(label);
    ls.append(seed);
    bytes a = p_hash(*md5_desc, secret.substr(0, half), ls, n);
    bytes b = p_hash(*sha1_desc, secret.substr(secret.size() - half), ls, n);
    if (a.size() != n || b.size() != n)
        return {};
    for (size_t i = 0; i < n; ++i)
        a[i] = char(a[i] ^ b[i]);
    return a;
}

std::unique_ptr<ssl_cipher_state>
ssl_cipher_state::make(std::string_view mac_key, std::string_view key, std::string_view iv) {
    // The IV copy below fills m_iv without a bound of its own, so a longer iv would write past its
    // 16 bytes.
    if (key.size() != 32 || iv.size() != 16)
        return nullptr;
    std::unique_ptr<ssl_cipher_state> s(new ssl_cipher_state);
    s->m_mac = hmac_new(*sha1_desc, mac_key, 20);
    s->m_aes = aes_desc->new_context(256, 0, u8p(key.data()));
    if (!s->m_mac || !s->m_aes)
        return nullptr;
    std::copy(iv.begin(), iv.end(), s->m_iv);
    return s;
}

// Authenticates a 13-byte prefix (sequence number, type, version, plaintext length) and then the
// data. The sequence number is never transmitted: both ends count records, so a lost, repeated or
// reordered one fails the check.
void ssl_cipher_state::mac(uint8_t type, const char* data, size_t n, uint8_t* out) {
    bytes in;
    in.reserve(13 + n);
    for (int i = 7; i >= 0; --i)
        in.push_back(char(m_seq >> (8 * i)));
    in.push_back(char(type));
    in.push_back(3);
    in.push_back(1);
    in.push_back(char(n >> 8));
    in.push_back(char(n));
    in.append(data, n);
    m_mac->mac(in.data(), in.size(), out);
}

// Records must be sealed in the order they are sent, because each one uses up a sequence number
// and leaves the IV for the next.
void ssl_cipher_state::seal(bytes& rec) {
    const size_t n = rec.size() - ssl_record_header;
    uint8_t tag[20];
    mac(uint8_t(rec[0]), rec.data() + ssl_record_header, n, tag);
    rec.append(reinterpret_cast<const char*>(tag), sizeof tag);
    // Padding is 1 to 16 bytes, each holding the count less one. For n = 16, 36 bytes with the MAC
    // need 12 bytes of value 11, making 48; for n = 12 the sum is already 32, so a full block of
    // 15s is added.
    const size_t pad = 16 - (n + 20) % 16;
    rec.append(pad, char(pad - 1));
    uint8_t* body = reinterpret_cast<uint8_t*>(rec.data() + ssl_record_header);
    const size_t len = rec.size() - ssl_record_header;
    m_aes->cbc_encrypt(m_iv, body, body, len);
    // The last ciphertext block becomes the next record's IV.
    std::copy(body + len - 16, body + len, m_iv);
    rec[3] = char(len >> 8);
    rec[4] = char(len);
    ++m_seq;
}

uint8_t ssl_cipher_state::open(uint8_t type, bytes& fragment) {
    const size_t len = fragment.size();
    bool bad = len == 0 || len % 16 != 0;
    if (bad)
        return ssl_alert_bad_record_mac;
    uint8_t next_iv[16];
    uint8_t* body = reinterpret_cast<uint8_t*>(fragment.data());
    // Saved before decrypting, since the in-place decryption overwrites the ciphertext block that
    // the next record needs as its IV.
    std::copy(body + len - 16, body + len, next_iv);
    m_aes->cbc_decrypt(m_iv, body, body, len);
    std::copy(next_iv, next_iv + 16, m_iv);
    const size_t pad = body[len - 1];
    if (pad + 1 > len) {
        bad = true;
    } else {
        for (size_t i = len - 1 - pad; i < len; ++i)
            bad |= body[i] != pad;
    }
    // Bad padding is treated as no padding, so the MAC is still computed and the failure gives the
    // same alert as a wrong MAC.
    size_t plain = bad ? len : len - pad - 1;
    if (plain < 20)
        return ssl_alert_bad_record_mac;
    plain -= 20;
    uint8_t tag[20];
    mac(type, fragment.data(), plain, tag);
    if (CRYPTO_memcmp(tag, body + plain, 20) != 0 || bad)
        return ssl_alert_bad_record_mac;
    // Counted only for an accepted record, whereas the IV has already moved on, so the state
    // cannot be used to retry a refused one.
    ++m_seq;
    fragment.resize(plain);
    return 0;
}

void ssl_begin_record(bytes& out, uint8_t type) {
    out.push_back(char(type));
    out.push_back(3);
    out.push_back(1);
    out.append(2, '\0');
}

// start is the size out had before ssl_begin_record. Everything after that header counts as the
// record's content, so call this before appending another record.
void ssl_end_record(bytes& out, size_t start) {
    const size_t n = out.size() - start - ssl_record_header;
    out[start + 3] = char(n >> 8);
    out[start + 4] = char(n);
}

void ssl_put_handshake(bytes& out, uint8_t type, std::string_view body) {
    out.push_back(char(type));
    out.push_back(char(body.size() >> 16));
    out.push_back(char(body.size() >> 8));
    out.push_back(char(body.size()));
    out.append(body);
}

// Both ends must join the randoms in the same order: client first for the master secret, server
// first for the key expansion.
bool ssl_derive_keys(std::string_view premaster, std::string_view cr, std::string_view sr,
                     ssl_keys& out) {
    bytes seed(cr);
    seed.append(sr);
    out.master = ssl_prf(premaster, "master secret", seed, 48);
    if (out.master.empty())
        return false;
    seed.assign(sr);
    seed.append(cr);
    bytes kb = ssl_prf(out.master, "key expansion", seed, 136 + ssl_extra_key_bytes);
    if (kb.empty())
        return false;
    std::string_view k(kb);
    // The key block is cut in pairs, client before server: MAC keys at 0 and 20, AES keys at 40
    // and 72, IVs at 104 and 120. The owner's extra bytes start at 136.
    out.client_write = ssl_cipher_state::make(k.substr(0, 20), k.substr(40, 32), k.substr(104, 16));
    out.server_write =
        ssl_cipher_state::make(k.substr(20, 20), k.substr(72, 32), k.substr(120, 16));
    if (!out.client_write || !out.server_write)
        return false;
    out.extra.assign(k.substr(136));
    return true;
}

// The label differs by side, so one end's verify data cannot pass as the other's.
bytes ssl_finished(std::string_view master, bool client, std::string_view md5,
                   std::string_view sha1) {
    bytes seed(md5);
    seed.append(sha1);
    return ssl_prf(master, client ? "client finished" : "server finished", seed, ssl_verify_bytes);
}

bytes ssl_client_hello_body(std::string_view client_random) {
    bytes b;
    b.push_back(3);
    b.push_back(1);
    b.append(client_random);
    b.push_back(0);                  // no session id
    // The explicit lengths are needed because the literals contain zero bytes, at which a plain
    // append would stop.
    b.append("\x00\x02\x00\x3a", 4); // one suite
    b.append("\x01\x00", 2);         // null compression only
    return b;
}

uint8_t ssl_parse_server_hello(std::string_view body, bytes& server_random) {
    if (body.size() < 2 + 32 + 1)
        return ssl_alert_illegal_parameter;
    if (be16(body, 0) != ssl_version)
        return ssl_alert_illegal_parameter;
    // The exact size test that follows keeps the reads behind the session id in bounds: a 32-byte
    // id requires a body of 70 bytes, with the suite at 67 and compression at 69.
    const size_t sid = uint8_t(body[34]);
    // Exactly: session id, suite, compression, and no extension block after them.
    if (body.size() != 35 + sid + 3)
        return ssl_alert_illegal_parameter;
    if (be16(body, 35 + sid) != ssl_suite || body[35 + sid + 2] != 0)
        return ssl_alert_illegal_parameter;
    server_random.assign(body.substr(2, 32));
    return 0;
}

// out is filled before the group is checked, so its contents may be used only after a return of 0.
uint8_t ssl_parse_server_key_exchange(std::string_view body, ssl_dh_offer& out) {
    size_t at = 0;
    std::string_view p, g, ys;
    if (!take_value(body, at, p) || !take_value(body, at, g) || !take_value(body, at, ys) ||
        at != body.size())
        return ssl_alert_illegal_parameter;
    if (!out.group.p.from_bytes(p) || !out.group.g.from_bytes(g) || !out.ys.from_bytes(ys))
        return ssl_alert_internal_error;
    const bignum& pn = out.group.p;
    // The size limits come before the range checks of g and Ys, which rely on p being an
    // acceptable modulus.
    if (pn.bits() < ssl_min_prime_bits || pn.num_bytes() > ssl_max_prime_bytes ||
        !BN_is_odd(pn.get()))
        return ssl_alert_illegal_parameter;
    if (!dh_peer_value_ok(out.group, out.group.g) || !dh_peer_value_ok(out.group, out.ys))
        return ssl_alert_illegal_parameter;
    return 0;
}

bytes ssl_client_key_exchange_body(std::string_view yc) {
    bytes b;
    b.push_back(char(yc.size() >> 8));
    b.push_back(char(yc.size()));
    b.append(yc);
    return b;
}

} // namespace tv
