// The security association: AES-256-CBC and a 12-byte HMAC-SHA0 over every packet of one tunnel,
// keyed by a Diffie-Hellman exchange over group 14, and the group object that makes associations.
#pragma once

#include "foundation/bytes.h"
#include "transport/crypto.h"
#include "transport/dh.h"

#include <cstdint>
#include <memory>

namespace tv {

struct aes256_schedule;

class sa;

// The process-wide Diffie-Hellman group with its one key pair (256 random bytes as x), made when
// the group is constructed so that it is read-only afterwards. Owned by the engine for the whole
// run; new_sa may be called from either loop.
class dh_group {
public:
    // params must outlive the group (dh_group14() lives for the whole process).
    explicit dh_group(const dh_params& params = dh_group14());

    // A new, unkeyed association for one side of an exchange, owned by the caller. An initiator
    // gets Gi and a nonce Ni of 64 to 95 random bytes, a responder Gr and a 64-byte Nr.
    std::unique_ptr<sa> new_sa(bool initiator) const;

    const dh_params& params() const { return m_params; }
    const bignum& public_value() const { return m_public; }
    const bignum& private_value() const { return m_x; }

private:
    const dh_params& m_params;
    bignum m_x;
    bignum m_public;
};

// Sliding anti-replay window over 32-bit sequence numbers, compared as serial numbers so that a
// counter that wraps goes on working. A number is accepted once, and only while it is newer than
// the newest accepted one or at most window_packets - 1 behind it.
class replay_window {
public:
    static constexpr uint32_t window_packets = 960;

    // Whether seq would be accepted; changes nothing.
    bool check(uint32_t seq) const;
    // Records seq as accepted; call only after check(seq) and the packet's other checks passed.
    void update(uint32_t seq);
    // Forgets everything: the next number is accepted whatever it is.
    void reset();

private:
    static constexpr uint32_t words = 16; // 1024 bits: the window plus the newest number's word
    uint64_t m_bits[words] = {};
    uint32_t m_top = 0; // newest accepted number
    bool m_any = false;
};

// The values a key exchange fills in before derive().
struct sa_exchange {
    bytes ni;  // initiator's nonce
    bytes nr;  // responder's nonce
    bignum gi; // initiator's public DH value
    bignum gr; // responder's public DH value
};

// One security association. Made unkeyed by dh_group::new_sa; keyed by derive() or set_keys();
// owned by a peer record or the session. Used by one thread at a time (its owner's loop):
// protect and unprotect work in place on the caller's buffer and allocate nothing when that
// buffer has room for the added bytes.
//
// Keyed packet: word 0 (remote SPI, or the length - 4 when spi_word is off), word 1 the sequence
// number, then the AES-256-CBC ciphertext of payload + fill (pad - 1 zero bytes and the byte pad,
// 1 to 16), a random 16-byte IV, and the first 12 bytes of HMAC-SHA0 over everything before them.
// With auth_only the payload stays in clear and neither fill nor IV is added.
class sa : public sa_exchange {
public:
    static constexpr size_t header_bytes = 8;
    static constexpr size_t mac_bytes = 12;
    static constexpr size_t iv_bytes = 16;
    static constexpr size_t keymat_bytes = 52; // Key_e (32) then Key_a (20)

    sa(const dh_group& group, bool initiator);

    // Keys from at least 52 bytes of keying material (more is ignored); false, keeping the old
    // keys, when it is shorter. Starts a new replay window.
    bool set_keys(std::string_view keymat);
    // The keying material from the DH secret and both nonces, then set_keys. False, leaving the
    // association as it was, when the peer's public value is refused (outside (1, p - 1)).
    bool derive();
    // The keying material derive() would make from the exchange values v, leaving the association
    // as it is: one modular exponentiation, which a caller holding a lock the packet path needs
    // runs before it takes the lock, installing the result with set_keys. False when the peer's
    // public value is refused.
    bool keymat_for(const sa_exchange& v, bytes& keymat) const;
    // The same from copies: the group's parameters, the own private value x and the role. Touches
    // no association, so another thread may run it while the owner's loop goes on.
    static bool keymat_from(const dh_params& group, const bignum& x, bool initiator,
                            const sa_exchange& v, bytes& keymat);

    // packet: 8 header bytes, then the payload. Grows it by the fill, IV and MAC (12 bytes when
    // authenticating only); unkeyed, only word 0 is written (the length - 4).
    void protect(bytes& packet);
    // Checks, decrypts and cuts the packet to its header and payload. False for anything short,
    // forged, badly filled, or replayed (a sequence number already accepted or too old: counted
    // in replay_drops()); then the packet's contents are undefined and the caller drops it.
    // Unkeyed: true, and the packet is left alone.
    bool unprotect(bytes& packet);

    bool keyed() const { return m_keyed; }
    bool initiator() const { return m_initiator; }
    uint32_t rx_seq() const { return m_rx_seq; }
    uint32_t tx_seq() const { return m_tx_seq; }
    void set_tx_seq(uint32_t seq) { m_tx_seq = seq; }
    uint32_t local_spi() const { return m_local_spi; }
    void set_local_spi(uint32_t spi) { m_local_spi = spi; }
    uint32_t remote_spi() const { return m_remote_spi; }
    void set_remote_spi(uint32_t spi) { m_remote_spi = spi; }
    bool auth_only() const { return m_auth_only; }
    void set_auth_only(bool on) { m_auth_only = on; }
    bool spi_word() const { return m_spi_word; }
    void set_spi_word(bool on) { m_spi_word = on; }
    uint64_t replay_drops() const { return m_replay_drops; }

    // The two halves of protect() for packets sealed on several threads. protect_begin (the
    // owner's thread, in the order the packets go out): the payload of m bytes is at p + 8 and p
    // has room for protected_size(m) bytes; writes word 0, the next sequence number, the fill and
    // the IV, and returns the packet's full size. protect_end (any lane, once per packet):
    // encrypts and adds the MAC. Keyed associations only.
    size_t protected_size(size_t m) const { return header_bytes + m + overhead(m); }
    size_t protect_begin(uint8_t* p, size_t m);
    void protect_end(uint8_t* p, size_t total, unsigned lane);
    // protect_end of n packets in one lane, their encryption interleaved where the CPU has the
    // AES instructions (a packet's own chain leaves the AES unit idle most of the time).
    void protect_end_many(uint8_t* const* p, const size_t* total, unsigned n, unsigned lane);
    // The two halves of unprotect(). open (any lane): checks the MAC, decrypts and checks the
    // fill of the n bytes at p, leaving the sequence number in seq; returns the size of header and
    // payload, or 0 for anything short, forged or badly filled. accept (the owner's thread, in
    // the order the packets came): the replay window's check and update; false (counted in
    // replay_drops()) for a number already accepted or too old. Keyed associations only.
    size_t open(uint8_t* p, size_t n, unsigned lane, uint32_t& seq);
    // open() of two packets in one lane, their MACs checked together (interleaved where the CPU
    // has the SHA instructions): end[k] and seq[k] as open() gives them for p[k].
    void open_pair(uint8_t* const p[2], const size_t n[2], unsigned lane, uint32_t seq[2],
                   size_t end[2]);
    bool accept(uint32_t seq);
    // Lanes 1 to max_lanes - 1 (lane 0 is the association's own keys) each have their own keyed
    // contexts, so several threads may seal and open packets of one association at once, each in
    // its own lane. ensure_lanes makes those below `lanes` that are missing (the owner's thread,
    // before the lanes are used); they are dropped with the keys.
    static constexpr unsigned max_lanes = 17;
    void ensure_lanes(unsigned lanes);
    // Changes with every new key (and differs between associations): work prepared under one
    // key is never finished under another.
    uint64_t generation() const { return m_generation; }

    // Bytes protect() adds to a payload of n bytes when keyed.
    size_t overhead(size_t n) const {
        return m_auth_only ? mac_bytes : 16 - n % 16 + iv_bytes + mac_bytes;
    }

private:
    struct lane_keys {
        std::unique_ptr<cbc> cipher;
        std::unique_ptr<hmac_desc> mac;
    };
    bool size_ok(size_t n) const;
    bool mac_ok(const uint8_t* p, size_t n, hmac_desc& mac) const;
    // open() once the MAC was found good.
    size_t open_checked(uint8_t* p, size_t n, unsigned lane, uint32_t& seq);
    cbc& cipher_of(unsigned lane) { return lane ? *m_lanes[lane]->cipher : *m_cipher; }
    hmac_desc& mac_of(unsigned lane) { return lane ? *m_lanes[lane]->mac : *m_mac; }

    const dh_group& m_group;
    bool m_initiator;
    bignum m_x;
    uint32_t m_rx_seq = 0;
    uint32_t m_tx_seq = 1;
    uint32_t m_local_spi = 0;
    uint32_t m_remote_spi = 0;
    bool m_keyed = false;
    bool m_auth_only = false;
    bool m_spi_word = true;
    std::unique_ptr<cbc> m_cipher;
    std::unique_ptr<hmac_desc> m_mac;
    replay_window m_window;
    uint64_t m_replay_drops = 0;
    uint64_t m_generation;
    uint8_t m_key_e[32] = {}, m_key_a[20] = {}; // what the lanes are keyed with
    std::unique_ptr<lane_keys> m_lanes[max_lanes];
    struct schedule_free {
        void operator()(aes256_schedule* s) const;
    };
    // The round keys for protect_end_many, where the CPU has the instructions; read by every
    // lane.
    std::unique_ptr<aes256_schedule, schedule_free> m_schedule;

public:
    ~sa();
    sa(const sa&) = delete;
    sa& operator=(const sa&) = delete;
};

} // namespace tv
