// The crypto toolkit: hash and HMAC descriptors, AES with CBC, the zlib compressor, random bytes.
#pragma once

#include "foundation/bytes.h"
#include "transport/crypto_sha0.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tv {

class hash_ctx;

// A hash algorithm: block and output sizes in bytes, and a factory of running contexts. The
// built-in descriptors live for the whole process and are shared read-only by every thread.
class hash_desc {
public:
    constexpr hash_desc(uint32_t block_size, uint32_t output_size)
        : m_block_size(block_size), m_output_size(output_size) {}
    virtual ~hash_desc() = default;
    hash_desc(const hash_desc&) = delete;
    hash_desc& operator=(const hash_desc&) = delete;

    virtual std::unique_ptr<hash_ctx> new_context() const = 0;

    uint32_t block_size() const { return m_block_size; }
    uint32_t output_size() const { return m_output_size; }

    // One-shot digest of n bytes into out (output_size() bytes).
    void digest(const void* data, size_t n, uint8_t* out) const;
    bytes digest(std::string_view data) const;

private:
    uint32_t m_block_size;
    uint32_t m_output_size;
};

// A running hash. final() works on a copy of the state, so more data may follow and final() may be
// called again (running hashes). Owned by its maker, used by one thread at a time.
class hash_ctx {
public:
    explicit hash_ctx(const hash_desc& desc) : m_desc(desc) {}
    virtual ~hash_ctx() = default;
    hash_ctx(const hash_ctx&) = delete;
    hash_ctx& operator=(const hash_ctx&) = delete;

    virtual void update(const void* data, size_t n) = 0;
    // Writes desc().output_size() bytes.
    virtual void final(uint8_t* out) = 0;
    // Takes over the state of another context of the same descriptor.
    virtual void copy_from(const hash_ctx& other) = 0;

    void update(std::string_view data) { update(data.data(), data.size()); }
    const hash_desc& desc() const { return m_desc; }

private:
    const hash_desc& m_desc;
};

extern const hash_desc* const md5_desc; // RFC 1321: block 64, output 16
extern const hash_desc* const
    sha0_desc; // FIPS 180 (no rotation in the schedule): block 64, output 20
extern const hash_desc* const sha1_desc; // FIPS 180-1: block 64, output 20

// HMAC (RFC 2104) over any hash, keyed once: the inner and outer pad blocks are hashed when the
// descriptor is made, and every MAC starts from those two saved states. Its output is cut to the
// requested length (at most the hash's). Owned by its maker and used by one thread at a time: mac()
// works in scratch contexts that the descriptor keeps, so it allocates nothing.
class hmac_desc final : public hash_desc {
public:
    hmac_desc(const hash_desc& hash, std::string_view key, uint32_t output_size);

    std::unique_ptr<hash_ctx> new_context() const override;
    // One-shot MAC of n bytes into out (output_size() bytes) without allocating.
    void mac(const void* data, size_t n, uint8_t* out);
    // mac() of two messages: over SHA-0 the blocks they have in common are hashed together,
    // interleaved, where the CPU has the SHA instructions.
    void mac_pair(const void* a, size_t na, uint8_t* out_a, const void* b, size_t nb,
                  uint8_t* out_b);

    const hash_desc& hash() const { return m_hash; }

private:
    friend class hmac_ctx;
    const hash_desc& m_hash;
    std::unique_ptr<hash_ctx> m_inner0; // state after the key XOR 0x36 block
    std::unique_ptr<hash_ctx> m_outer0; // state after the key XOR 0x5c block
    std::unique_ptr<hash_ctx> m_inner;  // scratch for mac()
    std::unique_ptr<hash_ctx> m_outer;
    bool m_sha0 = false; // over SHA-0: the two saved states as plain ones too, for mac_pair()
    sha0_state m_sha0_inner0{}, m_sha0_outer0{};
};

std::unique_ptr<hmac_desc> hmac_new(const hash_desc& hash, std::string_view key,
                                    uint32_t output_size);

class cipher_ctx;

// A block cipher. The one instance is aes_desc (FIPS-197, block 16).
class cipher_desc {
public:
    explicit constexpr cipher_desc(uint32_t block_size) : m_block_size(block_size) {}
    virtual ~cipher_desc() = default;
    cipher_desc(const cipher_desc&) = delete;
    cipher_desc& operator=(const cipher_desc&) = delete;

    // bits when 128, 192 or 256; 256 for 0; otherwise 0.
    virtual uint32_t check_key_bits(uint32_t bits) const = 0;
    // Modes 0 and 1 are known; neither changes the context, which works both ways.
    virtual bool check_mode(uint32_t mode) const = 0;
    // A context keyed with check_key_bits(bits) / 8 bytes of key; null when the size is refused.
    virtual std::unique_ptr<cipher_ctx> new_context(uint32_t bits, uint32_t mode,
                                                    const uint8_t* key) const = 0;

    uint32_t block_size() const { return m_block_size; }

private:
    uint32_t m_block_size;
};

// A keyed block cipher, both directions. Owned by its maker, one thread at a time.
class cipher_ctx {
public:
    explicit cipher_ctx(const cipher_desc& desc) : m_desc(desc) {}
    virtual ~cipher_ctx() = default;
    cipher_ctx(const cipher_ctx&) = delete;
    cipher_ctx& operator=(const cipher_ctx&) = delete;

    virtual void encrypt_block(const uint8_t* in, uint8_t* out) = 0;
    virtual void decrypt_block(const uint8_t* in, uint8_t* out) = 0;
    virtual uint32_t rounds() const = 0;

    // Whole CBC chains, n a multiple of the block size; in == out is allowed, other overlaps are
    // not. The default works block by block; a cipher may do it faster.
    virtual void cbc_encrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n);
    virtual void cbc_decrypt(const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n);

    const cipher_desc& desc() const { return m_desc; }

private:
    const cipher_desc& m_desc;
};

extern const cipher_desc* const aes_desc;

// CBC over a cipher context, which it owns. The IV is not stored here: iv() names block-size bytes
// that the owner keeps (for example inside the packet being built), and the owner sets it before
// each use. encrypt() leaves it naming the last ciphertext block, so consecutive calls chain;
// decrypt() leaves it alone.
class cbc {
public:
    explicit cbc(std::unique_ptr<cipher_ctx> cipher) : m_cipher(std::move(cipher)) {}

    void set_iv(const uint8_t* iv) { m_iv = iv; }
    const uint8_t* iv() const { return m_iv; }

    // n: a positive multiple of the block size; src == dst is allowed.
    void encrypt(const uint8_t* src, uint8_t* dst, size_t n);
    void decrypt(const uint8_t* src, uint8_t* dst, size_t n);

    cipher_ctx& cipher() { return *m_cipher; }

private:
    std::unique_ptr<cipher_ctx> m_cipher;
    const uint8_t* m_iv = nullptr;
};

std::unique_ptr<cbc> cbc_new(std::unique_ptr<cipher_ctx> cipher);

// A payload compressor with its wire name and identifier.
class compressor {
public:
    constexpr compressor(const char* name, uint32_t id) : m_name(name), m_id(id) {}
    virtual ~compressor() = default;
    compressor(const compressor&) = delete;
    compressor& operator=(const compressor&) = delete;

    // dst_len: the capacity of dst on entry, the bytes used on success; unchanged on failure.
    virtual bool compress(const uint8_t* src, size_t n, uint8_t* dst, size_t& dst_len) const = 0;
    virtual bool uncompress(const uint8_t* src, size_t n, uint8_t* dst, size_t& dst_len) const = 0;

    const char* name() const { return m_name; }
    uint32_t id() const { return m_id; }

private:
    const char* m_name;
    uint32_t m_id;
};

// "zlib", identifier 2: compress2 at level 9 and uncompress.
extern const compressor* const zlib_compressor;

class bignum;

// Bytes from the crypto library's random source. A failing source is not recoverable: the process
// logs and aborts rather than use predictable keys or IVs.
void random_bytes(void* buf, size_t n);
// Resizes b to n bytes and fills it with random bytes.
void random_fill(bytes& b, size_t n);
// A number made from n random bytes taken as big-endian.
void random_bignum(bignum& out, size_t n);

// out[i] = a[i] ^ b[i], from the last byte to the first, so out may be a or b. Returns out.
uint8_t* xor_bytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n);

// Adds 1 to an n-byte big-endian counter; all ones wraps to all zeros.
void seq_increment(uint8_t* counter, size_t n);

// Whether two MACs or signatures are equal, in a time that depends only on their lengths (not on
// where they first differ): a received MAC is checked with this, never with ==.
bool mac_equal(std::string_view a, std::string_view b);

} // namespace tv
