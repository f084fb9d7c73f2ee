// Security association: key derivation, packet protection and checking, the anti-replay window.
#include "transport/sa.h"

#include "foundation/log.h"
#include "transport/aes_multi.h"
#include "transport/crypto_internal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tv {

namespace {

// IVs for protect(): random bytes from the library's source, drawn 1 KiB at a time because each
// draw costs about as much as encrypting a 1400-byte packet. IVs are sent in clear, so holding
// the next ones in memory reveals nothing that the wire will not; only their unpredictability
// before use matters. One pool per thread (the program never forks without exec).
constexpr size_t iv_pool_bytes = 1024;
thread_local uint8_t t_iv_pool[iv_pool_bytes];
// Starting at the full size marks the pool as used up, so a thread's first call to next_iv draws
// random bytes before it hands any out.
thread_local size_t t_iv_used = iv_pool_bytes;

void next_iv(uint8_t* out) {
    // A remainder too short for a whole IV is dropped, and no pool byte is given out twice.
    if (t_iv_used + sa::iv_bytes > iv_pool_bytes) {
        random_bytes(t_iv_pool, iv_pool_bytes);
        t_iv_used = 0;
    }
    std::memcpy(out, t_iv_pool + t_iv_used, sa::iv_bytes);
    t_iv_used += sa::iv_bytes;
}

// Generations of keys, unique in the process.
std::atomic<uint64_t> g_generations{0};
// The first generation is 1, so 0 can stand for none. Relaxed order is enough because only
// uniqueness matters, not the order against other memory.
uint64_t next_generation() { return g_generations.fetch_add(1, std::memory_order_relaxed) + 1; }

} // namespace

// ---- dh_group ----

dh_group::dh_group(const dh_params& params) : m_params(params) {
    // One private number and its public value serve every sa made from this group, so the costly
    // exponentiation for the public value runs once.
    random_bignum(m_x, 256);
    if (!dh_public(m_params, m_x, m_public))
        crypto_fatal("dh_public");
}

std::unique_ptr<sa> dh_group::new_sa(bool initiator) const {
    auto s = std::make_unique<sa>(*this, initiator);
    // Only this side's public value and nonce are filled in. The peer's half of the exchange has
    // to be stored in the sa before derive() can work.
    if (initiator) {
        s->gi = m_public;
        uint8_t r;
        random_bytes(&r, 1);
        // The initiator's nonce length varies from 64 to 95 bytes: r = 0x47 gives 64 + 7 = 71.
        random_fill(s->ni, 64 + (r & 31));
    } else {
        s->gr = m_public;
        random_fill(s->nr, 64);
    }
    return s;
}

// ---- replay_window ----

bool replay_window::check(uint32_t seq) const {
    // The signed difference orders numbers across the counter's wrap: with m_top at 0xFFFFFFFE,
    // seq 5 is 7 ahead and counts as new. The check changes nothing, so it can run before a packet
    // is fully verified.
    if (!m_any || static_cast<int32_t>(seq - m_top) > 0)
        return true;
    if (m_top - seq >= window_packets)
        return false;
    // Each number has one bit: 130 is bit 2 of word number 2, taken modulo the ring.
    return (m_bits[(seq >> 6) % words] >> (seq & 63) & 1) == 0;
}

// Call this only for a number that check() has just accepted. One older than the window would set
// a bit in a word that now belongs to newer numbers.
void replay_window::update(uint32_t seq) {
    if (!m_any) {
        reset();
        m_any = true;
        m_top = seq;
    } else if (static_cast<int32_t>(seq - m_top) > 0) {
        // Clear the words the window slides over. Word numbers (seq / 64) run modulo 2^26, and
        // 2^26 is a multiple of the ring, so this stays right when the counter wraps.
        uint32_t from = m_top >> 6, steps = ((seq >> 6) - from) & ((uint32_t(1) << 26) - 1);
        if (steps > words)
            steps = words;
        // The word of the old top keeps its bits, so clearing starts one after it. Going from 100
        // (word 1) to 200 (word 3) takes two steps and clears words 2 and 3; a move inside one
        // word clears nothing.
        for (uint32_t i = 1; i <= steps; ++i)
            m_bits[(from + i) % words] = 0;
        m_top = seq;
    }
    m_bits[(seq >> 6) % words] |= uint64_t(1) << (seq & 63);
}

void replay_window::reset() {
    std::memset(m_bits, 0, sizeof m_bits);
    m_top = 0;
    m_any = false;
}

// ---- sa ----

sa::sa(const dh_group& group, bool initiator)
    : m_group(group), m_initiator(initiator), m_x(group.private_value()),
      m_generation(next_generation()) {}

sa::~sa() {
    OPENSSL_cleanse(m_key_e, sizeof m_key_e);
    OPENSSL_cleanse(m_key_a, sizeof m_key_a);
}

bool sa::set_keys(std::string_view keymat) {
    if (keymat.size() < keymat_bytes)
        return false;
    // The first 32 bytes are the AES-256 key and the next 20 the HMAC key. Anything after these 52
    // bytes is not used.
    std::string_view key_e = keymat.substr(0, 32), key_a = keymat.substr(32, 20);
    log_crypto_hex("     ", "Key_e", key_e);
    log_crypto_hex("     ", "Key_a", key_a);
    m_cipher =
        cbc_new(aes_desc->new_context(256, 1, reinterpret_cast<const uint8_t*>(key_e.data())));
    m_mac = hmac_new(*sha0_desc, key_a, mac_bytes);
    // The raw keys are kept because ensure_lanes builds the further lanes from them later.
    std::memcpy(m_key_e, key_e.data(), sizeof m_key_e);
    std::memcpy(m_key_a, key_a.data(), sizeof m_key_a);
    // ensure_lanes skips lanes that exist, so lanes left here would go on using the old keys.
    // After a change of keys it has to be called again. Nothing in this method locks, so no other
    // thread may be using a lane meanwhile.
    for (auto& l : m_lanes)
        l.reset();
    // The expanded key is for protect_end_many alone. While it is null, that method encrypts
    // packet by packet.
    if (aes_multi_available()) {
        if (!m_schedule)
            m_schedule.reset(new aes256_schedule);
        aes256_expand(m_key_e, *m_schedule);
    }
    m_generation = next_generation();
    m_keyed = true;
    m_window.reset();
    return true;
}

void sa::ensure_lanes(unsigned lanes) {
    if (!m_keyed)
        return;
    // A lane needs its own cipher and MAC objects because set_iv changes the cipher's state for
    // each packet, so two threads cannot share one. Requests beyond max_lanes are cut off
    // silently.
    for (unsigned i = 1; i < lanes && i < max_lanes; ++i) {
        if (m_lanes[i])
            continue;
        auto l = std::make_unique<lane_keys>();
        l->cipher = cbc_new(aes_desc->new_context(256, 1, m_key_e));
        l->mac = hmac_new(*sha0_desc,
                          std::string_view(reinterpret_cast<const char*>(m_key_a), sizeof m_key_a),
                          mac_bytes);
        m_lanes[i] = std::move(l);
    }
}

bool sa::derive() {
    bytes keymat;
    // When either step fails, the keys in use stay as they are.
    return keymat_for(*this, keymat) && set_keys(keymat);
}

bool sa::keymat_for(const sa_exchange& v, bytes& keymat) const {
    return keymat_from(m_group.params(), m_x, m_initiator, v, keymat);
}

bool sa::keymat_from(const dh_params& group, const bignum& x, bool initiator,
                     const sa_exchange& v, bytes& keymat) {
    // The other side's public value is the responder's for an initiator and the initiator's for a
    // responder.
    const bignum& peer = initiator ? v.gr : v.gi;
    bignum k;
    if (!dh_shared(group, x, peer, k))
        return false;
    // The PRF key is the shared number without leading zero bytes, so its length can vary. Both
    // ends must write it this way to get the same keys.
    auto prf = hmac_new(*sha0_desc, k.to_bytes(), 20);
    // T1 = PRF(Ni | Nr | 01), Tn = PRF(T1 | ... | Tn-1 | Ni | Nr | n): 60 bytes.
    keymat.clear();
    // keymat is both the input and the output. It is empty in round 1, then holds 20 and 40 bytes,
    // and the loop stops at 60. The new block must be appended after final(), not before.
    for (uint8_t c = 1; keymat.size() < keymat_bytes; ++c) {
        auto ctx = prf->new_context();
        ctx->update(keymat);
        ctx->update(v.ni);
        ctx->update(v.nr);
        ctx->update(&c, 1);
        uint8_t t[20];
        ctx->final(t);
        keymat.append(reinterpret_cast<const char*>(t), sizeof t);
    }
    log_crypto_hex("     ", "Keymat", keymat);
    return true;
}

void sa::protect(bytes& packet) {
    if (packet.size() < header_bytes)
        packet.resize(header_bytes);
    if (!m_keyed) {
        // Without keys the packet gets only a length that leaves out its own four bytes: a
        // 100-byte packet carries 96.
        store_be32(packet.data(), static_cast<uint32_t>(packet.size() - 4));
        return;
    }
    const size_t m = packet.size() - header_bytes;
    packet.resize(protected_size(m));
    // The pointer is taken after the resize, which may move the buffer.
    auto* p = reinterpret_cast<uint8_t*>(packet.data());
    protect_end(p, protect_begin(p, m), 0);
}

// This half does what depends on sending order, the sequence number and the IV, and is cheap. The
// result goes to protect_end or protect_end_many, which do the heavy work on a lane. p must have
// room for protected_size(m) bytes, and calls must not overlap, as m_tx_seq is a plain counter.
size_t sa::protect_begin(uint8_t* p, size_t m) {
    const size_t total = protected_size(m);
    store_be32(p, m_spi_word ? m_remote_spi : static_cast<uint32_t>(total - 4));
    store_be32(p + 4, m_tx_seq++);
    if (!m_auth_only) {
        // The fill is 1 to 16 bytes, zeros and then its own length. For m = 100 it is 12: eleven
        // zeros and 0C. For m = 96 a whole block of 16 is added, so the last byte is always a
        // length.
        const size_t pad = 16 - m % 16;
        uint8_t* fill = p + header_bytes + m;
        std::memset(fill, 0, pad - 1);
        fill[pad - 1] = static_cast<uint8_t>(pad);
        next_iv(fill + pad);
    }
    return total;
}

void sa::protect_end(uint8_t* p, size_t total, unsigned lane) {
    if (!m_auth_only) {
        // payload and fill, then the IV
        const size_t clen = total - header_bytes - iv_bytes - mac_bytes;
        cbc& c = cipher_of(lane);
        c.set_iv(p + header_bytes + clen);
        c.encrypt(p + header_bytes, p + header_bytes, clen);
    }
    // The MAC is taken after encryption and covers everything before it, so the header with its
    // sequence number and the IV are protected too.
    mac_of(lane).mac(p, total - mac_bytes, p + total - mac_bytes);
}

void sa::protect_end_many(uint8_t* const* p, const size_t* total, unsigned n, unsigned lane) {
    if (m_auth_only || !m_schedule) {
        for (unsigned i = 0; i < n; ++i)
            protect_end(p[i], total[i], lane);
        return;
    }
    for (unsigned first = 0; first < n; first += aes_multi_max) {
        const unsigned k = std::min(n - first, aes_multi_max);
        cbc_chain chains[aes_multi_max];
        for (unsigned i = 0; i < k; ++i) {
            // payload and fill, then the IV
            const size_t clen = total[first + i] - header_bytes - iv_bytes - mac_bytes;
            // A chain names its data, its number of 16-byte blocks and its IV inside the packet,
            // so the packets do not depend on each other.
            chains[i] = {p[first + i] + header_bytes, clen / 16,
                         p[first + i] + header_bytes + clen};
        }
        aes256_cbc_encrypt_multi(*m_schedule, chains, k);
    }
    hmac_desc& mac = mac_of(lane);
    unsigned i = 0;
    // The MACs cover ciphertext, so they start once all batches are encrypted. With n = 5, packets
    // 0 and 1, then 2 and 3, go in pairs and 4 goes alone.
    for (; i + 1 < n; i += 2)
        mac.mac_pair(p[i], total[i] - mac_bytes, p[i] + total[i] - mac_bytes, p[i + 1],
                     total[i + 1] - mac_bytes, p[i + 1] + total[i + 1] - mac_bytes);
    if (i < n)
        mac.mac(p[i], total[i] - mac_bytes, p[i] + total[i] - mac_bytes);
}

void sa::schedule_free::operator()(aes256_schedule* s) const {
    OPENSSL_cleanse(s, sizeof *s);
    delete s;
}

bool sa::size_ok(size_t n) const {
    // An encrypted packet has at least one cipher block, as even an empty payload gets fill. The
    // remainder test keeps the ciphertext a whole number of blocks.
    return m_auth_only ? n >= header_bytes + mac_bytes
                       : n >= header_bytes + 16 + iv_bytes + mac_bytes && (n - 20) % 16 == 0;
}

bool sa::mac_ok(const uint8_t* p, size_t n, hmac_desc& mac) const {
    if (!size_ok(n))
        return false;
    uint8_t digest[20];
    mac.mac(p, n - mac_bytes, digest);
    return CRYPTO_memcmp(digest, p + n - mac_bytes, mac_bytes) == 0;
}

size_t sa::open(uint8_t* p, size_t n, unsigned lane, uint32_t& seq) {
    // Zero means refused; a good packet returns at least header_bytes, so the two cannot be
    // confused. The replay window is not consulted here: the caller passes seq to accept()
    // afterwards.
    if (!mac_ok(p, n, mac_of(lane)))
        return 0;
    return open_checked(p, n, lane, seq);
}

void sa::open_pair(uint8_t* const p[2], const size_t n[2], unsigned lane, uint32_t seq[2],
                   size_t end[2]) {
    // The pair path subtracts mac_bytes from both sizes, so both must be valid first. Otherwise
    // each packet is opened by itself, and a bad one does not spoil its neighbour.
    if (!size_ok(n[0]) || !size_ok(n[1])) {
        for (int k = 0; k < 2; ++k)
            end[k] = open(p[k], n[k], lane, seq[k]);
        return;
    }
    uint8_t digest[2][20];
    mac_of(lane).mac_pair(p[0], n[0] - mac_bytes, digest[0], p[1], n[1] - mac_bytes, digest[1]);
    for (int k = 0; k < 2; ++k)
        end[k] = CRYPTO_memcmp(digest[k], p[k] + n[k] - mac_bytes, mac_bytes) == 0
                     ? open_checked(p[k], n[k], lane, seq[k])
                     : 0;
}

size_t sa::open_checked(uint8_t* p, size_t n, unsigned lane, uint32_t& seq) {
    // The size and the MAC must have been checked before this point; the subtractions below rely
    // on it.
    seq = load_be32(p + 4);
    if (m_auth_only)
        return n - mac_bytes;
    const size_t clen = n - header_bytes - iv_bytes - mac_bytes;
    cbc& c = cipher_of(lane);
    c.set_iv(p + n - mac_bytes - iv_bytes);
    c.decrypt(p + header_bytes, p + header_bytes, clen);
    const uint8_t* last = p + header_bytes + clen - 1;
    const uint8_t pad = *last;
    // This is the reverse of the fill in protect_begin. The ciphertext has at least 16 bytes, so a
    // length of up to 16 cannot reach back into the header.
    if (pad < 1 || pad > 16)
        return 0;
    for (const uint8_t* z = last - (pad - 1); z < last; ++z)
        if (*z != 0)
            return 0;
    return header_bytes + clen - pad;
}

// Call this only after open() has succeeded, so that a forged sequence number cannot move the
// window. m_rx_seq is the number accepted last, which may be lower than an earlier one.
bool sa::accept(uint32_t seq) {
    if (!m_window.check(seq)) {
        ++m_replay_drops;
        return false;
    }
    m_window.update(seq);
    m_rx_seq = seq;
    return true;
}

bool sa::unprotect(bytes& packet) {
    if (!m_keyed)
        return true;
    const size_t n = packet.size();
    if (m_auth_only ? n < header_bytes + mac_bytes
                    : n < header_bytes + 16 + iv_bytes + mac_bytes || (n - 20) % 16 != 0)
        return false;
    auto* p = reinterpret_cast<uint8_t*>(packet.data());
    uint8_t mac[20];
    m_mac->mac(p, n - mac_bytes, mac);
    if (CRYPTO_memcmp(mac, p + n - mac_bytes, mac_bytes) != 0)
        return false;
    const uint32_t seq = load_be32(p + 4);
    // A repeated packet is dropped before the cost of decryption, but the window is updated only
    // after the fill has been checked as well.
    if (!m_window.check(seq)) {
        ++m_replay_drops;
        return false;
    }
    size_t end = n - mac_bytes;
    if (!m_auth_only) {
        const size_t clen = n - header_bytes - iv_bytes - mac_bytes;
        m_cipher->set_iv(p + n - mac_bytes - iv_bytes);
        m_cipher->decrypt(p + header_bytes, p + header_bytes, clen);
        const uint8_t* last = p + header_bytes + clen - 1;
        const uint8_t pad = *last;
        if (pad < 1 || pad > 16)
            return false;
        for (const uint8_t* z = last - (pad - 1); z < last; ++z)
            if (*z != 0)
                return false;
        end = header_bytes + clen - pad;
    }
    m_window.update(seq);
    m_rx_seq = seq;
    // What remains is the header and the payload. After a false return caused by bad fill, the
    // packet's contents have already been decrypted in place and must be discarded.
    packet.resize(end);
    return true;
}

} // namespace tv
