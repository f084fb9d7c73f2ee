// The mediator's crypto against vectors that tests/mediator/kat.py computes without the project's
// code.
#include "tests/mediator/srv_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <sstream>

namespace tv::med {
namespace {

// Checks the mediator's hashing, key agreement, framing and signatures against named vectors read
// from a text file of name and hex pairs. The fixture loads them once into a static map, and the
// tests fetch them by name through at(). A file that cannot be opened yields an empty map, which
// shows up as missing-vector failures. Later tests lean on earlier ones: the frame layout test
// uses hmac_sha0 as its reference, so read an HMAC failure first.
std::map<std::string, bytes> load_vectors() {
    std::map<std::string, bytes> v;
    std::ifstream f(TV_KAT_VECTORS);
    std::string name, hex;
    while (f >> name >> hex) {
        bytes b;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            b.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        v[name] = b;
    }
    return v;
}

class kat : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_v = load_vectors(); }
    // A missing name records a non-fatal failure and the test goes on with an empty value. That
    // value is static, so the returned reference outlives the call.
    const bytes& at(const std::string& n) {
        auto it = s_v.find(n);
        if (it == s_v.end())
            ADD_FAILURE() << "missing vector " << n;
        static const bytes none;
        return it == s_v.end() ? none : it->second;
    }
    static inline std::map<std::string, bytes> s_v;
};

// Comparisons go through this so that a mismatch prints as readable digits. The loop variable must
// be unsigned: a negative char shifted right would index before the digit table.
std::string hex(const bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

TEST_F(kat, sha0_of_abc_and_every_padding_boundary) {
    EXPECT_EQ(hex(sha0("abc")), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
    EXPECT_EQ(sha0("abc"), at("sha0_abc"));
    // SHA padding adds one marker byte and an eight-byte length to 64-byte blocks. 55 bytes just
    // fit (55 + 1 + 8 = 64), while 56 spill into a second block.
    for (size_t n : {0, 55, 56, 63, 64, 65, 1000}) {
        bytes m;
        for (size_t i = 0; i < n; ++i)
            m.push_back(static_cast<char>(i & 0xff));
        EXPECT_EQ(hex(sha0(m)), hex(at("sha0_len" + std::to_string(n)))) << n;
    }
}

TEST_F(kat, hmac_sha0_full_and_cut_for_short_block_and_long_keys) {
    // HMAC pads keys shorter than the 64-byte block, uses a 64-byte key as it is, and hashes a
    // longer one first, so the three sizes take different paths.
    for (int k : {20, 64, 100}) {
        auto key = at("hmac_key" + std::to_string(k)), msg = at("hmac_msg" + std::to_string(k));
        EXPECT_EQ(hex(hmac_sha0(key, msg)), hex(at("hmac_full" + std::to_string(k)))) << k;
        EXPECT_EQ(hex(hmac_sha0(key, msg, 12)), hex(at("hmac_96_" + std::to_string(k)))) << k;
    }
}

TEST_F(kat, both_ends_derive_the_padded_secret_and_keymat) {
    auto resp = link_crypto::make(false, at("dh_xr"), at("nr"));
    auto init = link_crypto::make(true, at("dh_xi"), at("ni"));
    EXPECT_EQ(hex(resp->own_public()), hex(at("dh_gr")));
    EXPECT_EQ(hex(init->own_public()), hex(at("dh_gi")));
    // Each end is given the other's nonce and public value; its own were fixed when it was made.
    ASSERT_TRUE(resp->key(at("ni"), at("dh_gi")));
    ASSERT_TRUE(init->key(at("nr"), at("dh_gr")));
    ASSERT_LT(at("dh_z").size(), 256u) << "the vectors cover a secret one byte short";
    EXPECT_EQ(hex(resp->shared_secret()), hex(at("dh_k")));
    EXPECT_EQ(hex(init->shared_secret()), hex(at("dh_k")));
    EXPECT_EQ(hex(link_keymat(at("dh_k"), at("ni"), at("nr"))), hex(at("keymat")));
    // The derived keys open the script's frame on both ends.
    for (auto* end : {resp.get(), init.get()}) {
        // A fresh copy for each end, since unprotect changes the frame in place.
        bytes f = at("frame_seq1");
        ASSERT_TRUE(end->unprotect(f));
        EXPECT_EQ(f.substr(8), at("frame_plain"));
        EXPECT_EQ(load_be32(f.data() + 4), 1u);
    }
}

TEST_F(kat, rejects_dh_values_outside_the_group) {
    // The modulus is an odd prime, so its last byte is not zero and subtracting one needs no
    // borrow.
    bytes p = at("dh_p");
    bytes p_minus_1 = p;
    p_minus_1.back() = static_cast<char>(p_minus_1.back() - 1);
    for (const bytes& bad : {bytes(), bytes("\x01", 1), p_minus_1, p}) {
        // A new end for each value, so that keyed() reports on this attempt alone.
        auto end = link_crypto::make(false, at("dh_xr"), at("nr"));
        EXPECT_FALSE(end->key(at("ni"), bad)) << hex(bad);
        EXPECT_FALSE(end->keyed());
    }
}

TEST_F(kat, unprotects_the_scripts_frames_and_datagrams) {
    auto c = link_crypto::make(false);
    ASSERT_TRUE(c->set_keymat(at("keymat")));
    struct row {
        const char* packet;
        const char* plain;
        uint32_t seq;
    } rows[] = {{"frame_seq1", "frame_plain", 1},
                {"block_seq7", "block_plain", 7},
                {"ping_seq3", "ping_plain", 3}};
    for (const auto& r : rows) {
        bytes f = at(r.packet);
        ASSERT_TRUE(c->unprotect(f)) << r.packet;
        EXPECT_EQ(f.substr(8), at(r.plain)) << r.packet;
        EXPECT_EQ(load_be32(f.data() + 4), r.seq) << r.packet;
        // Any flipped bit before the MAC is refused.
        for (size_t bit : {size_t(0), size_t(37), at(r.packet).size() * 8 - 97}) {
            bytes g = at(r.packet);
            // Bit 0 lies in the first word, bit 37 in the sequence word, and size * 8 - 97 is the
            // last bit before the 96-bit MAC. For the 68-byte frame that is bit 447, in byte 55.
            g[bit / 8] ^= static_cast<char>(1 << (bit % 8));
            EXPECT_FALSE(c->unprotect(g)) << r.packet << " bit " << bit;
        }
    }
    EXPECT_EQ(at("block_seq7").size(), 68u) << "16 payload bytes: 8 + 32 + 16 + 12";
}

// What protect makes is checked with OpenSSL's own AES and the vector-checked HMAC.
TEST_F(kat, protects_frames_and_datagrams_in_the_scripts_layout) {
    auto c = link_crypto::make(false);
    ASSERT_TRUE(c->set_keymat(at("keymat")));
    const bytes key_e = at("key_e"), key_a = at("key_a");
    struct row {
        bytes plain;
        bool datagram;
    } rows[] = {{at("frame_plain"), false},
                {at("block_plain"), false},
                {bytes(), false},
                {at("ping_plain"), true}};
    uint32_t seq = 1;
    for (const auto& r : rows) {
        // Eight bytes are reserved for the first word and the sequence number, which the protect
        // calls fill in.
        bytes f(8, '\0');
        f += r.plain;
        if (r.datagram)
            c->protect_datagram(f, 0x51d0c0de);
        else
            c->protect(f);
        // Padding is always 1 to 16 bytes, so an empty payload gives 16 bytes of ciphertext and a
        // 16-byte payload gives 32.
        size_t clen = (r.plain.size() / 16 + 1) * 16;
        ASSERT_EQ(f.size(), 8 + clen + 16 + 12);
        // A frame starts with the count of bytes after that word, a datagram with the value passed
        // to protect_datagram. Both draw on one sequence counter, as the next check shows.
        EXPECT_EQ(load_be32(f.data()), r.datagram ? 0x51d0c0deu : uint32_t(f.size() - 4));
        EXPECT_EQ(load_be32(f.data() + 4), seq++);
        // The MAC covers all that precedes it: both header words, the ciphertext and the IV behind
        // it.
        EXPECT_EQ(f.substr(f.size() - 12), hmac_sha0(key_a, f.substr(0, f.size() - 12), 12));
        bytes out(clen + 16, '\0');
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        auto* u = [](bytes& b) { return reinterpret_cast<unsigned char*>(b.data()); }(out);
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key_e.data()),
                           reinterpret_cast<const unsigned char*>(f.data() + 8 + clen));
        // OpenSSL's own padding check must be off: these padding bytes are zeros with the count in
        // the last one, which it would reject.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_DecryptUpdate(ctx, u, &n1, reinterpret_cast<const unsigned char*>(f.data() + 8),
                          int(clen));
        EVP_DecryptFinal_ex(ctx, u + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_EQ(size_t(n1 + n2), clen);
        // An empty payload gives pad = 16: fifteen zero bytes, then 0x10.
        size_t pad = clen - r.plain.size();
        bytes expect = r.plain + bytes(pad - 1, '\0') + bytes(1, static_cast<char>(pad));
        EXPECT_EQ(hex(out.substr(0, clen)), hex(expect));
    }
    // An unkeyed end writes only the length and leaves the sequence word alone.
    auto fresh = link_crypto::make(false);
    bytes f(8, '\0');
    f += "\x01\x01";
    fresh->protect(f);
    // The length word is 6: ten bytes in all, less the four of the word itself.
    EXPECT_EQ(f, bytes("\0\0\0\x06\0\0\0\0\x01\x01", 10));
}

TEST_F(kat, login_digests_and_signatures) {
    // The second digest swaps the two ends' nonces and public values, so order matters in the
    // arguments.
    EXPECT_EQ(hex(login_digest(at("ni"), at("nr"), at("dh_gi"), at("dh_gr"))), hex(at("hash_i")));
    EXPECT_EQ(hex(login_digest(at("nr"), at("ni"), at("dh_gr"), at("dh_gi"))), hex(at("hash_r")));
    auto server = server_key::from_private_record(at("server_private"));
    ASSERT_TRUE(server);
    EXPECT_EQ(hex(server->key_file_record()), hex(at("server_key_file")));
    EXPECT_EQ(hex(server->fingerprint()), hex(at("server_fingerprint")));
    EXPECT_EQ(hex(server->sign(at("hash_r"))), hex(at("server_sig_r")));
    EXPECT_EQ(server->private_record(), at("server_private"));
    // The client's signature verifies with the key taken from its public record.
    bytes pub = at("client_public");
    // The public record is a zero byte followed by the modulus and the exponent as blobs.
    msg_reader r(pub);
    ASSERT_EQ(get_u8(r), 0);
    bytes n = get_blob(r), e = get_blob(r);
    EXPECT_TRUE(rsa_verify_digest(n, e, at("client_sig_i"), at("hash_i")));
    // A valid signature must fail for another digest, and must also fail when it is one byte
    // short.
    EXPECT_FALSE(rsa_verify_digest(n, e, at("client_sig_i"), at("hash_r")));
    EXPECT_FALSE(rsa_verify_digest(n, e, at("client_sig_i").substr(1), at("hash_i")));
    EXPECT_EQ(hex(hmac_sha0(at("psk"), at("hash_i"))), hex(at("psk_sig_i")));
    EXPECT_EQ(hex(hmac_sha0(at("psk"), at("hash_r"))), hex(at("psk_sig_r")));
}

} // namespace
} // namespace tv::med
