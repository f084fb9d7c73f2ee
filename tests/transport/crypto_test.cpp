// Hashes, HMAC, AES/CBC, the compressor and the byte helpers, against fixed vectors and the
// openssl and python3 programs.
#include "transport/aes_multi.h"
#include "transport/crypto.h"
#include "transport/crypto_sha0.h"

#include "tests/transport/crypto_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

namespace tv {
namespace {

using test::from_hex;
using test::to_hex;
using test::u8;

// Checks the hashes, MACs, AES and its CBC chains, the compressor and the byte helpers in three
// ways: against fixed vectors, against outside programs run through a shell, and against a second
// route to the same result inside the library. Descriptors such as sha0_desc and aes_desc hand out
// contexts, and hmac_new gives a keyed object that passes for a hash descriptor, so the hex helper
// here serves plain hashes and MACs alike. Generated inputs come from mt19937 with constant seeds,
// so a failing round comes back on the next run. Buffers are byte strings that u8 views as
// uint8_t, and many calls work in place on them.
std::string hash_hex(const hash_desc& h, std::string_view data) { return to_hex(h.digest(data)); }

TEST(sha0, known_answers) {
    struct row {
        std::string input;
        const char* digest;
    };
    // A million bytes are exactly 15625 blocks of 64, so the last row ends on a block boundary and
    // its padding fills a block of its own. The empty row is padding alone.
    const row rows[] = {
        {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
        {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        // 56 bytes: the length no longer fits the block, padding takes a second block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
    };
    // The message gives the length and not the input, which may be a million bytes long.
    for (const auto& r : rows)
        EXPECT_EQ(hash_hex(*sha0_desc, r.input), r.digest) << "input length " << r.input.size();
}

TEST(sha0, equals_an_independent_model_across_the_padding_boundaries) {
    // A plain Python model (tests/transport/data/sha0_model.py) for messages of 0 to 200 bytes,
    // which covers one- and two-block padding around 55/56, 119/120 and 183/184 bytes, and for
    // HMAC with empty, short, block-sized and longer-than-block keys.
    std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "data" / "sha0_model.py").string();
    // The model's whole output is collected first and then read word by word, so line breaks
    // matter no more than spaces.
    std::istringstream lines(test::run("python3 " + script));
    // Byte i is (i * 31 + 7) & 255, giving 7, 38, 69 and so on. As 31 is odd, the values repeat
    // only after 256 bytes, so no two blocks of a message up to 200 bytes are alike. The model
    // must build its messages by the same formula, or every digest differs.
    auto pattern = [](size_t n) {
        bytes b(n, '\0');
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<char>((i * 31 + 7) & 255);
        return b;
    };
    std::string word;
    int checked = 0;
    // The first word tells the two line forms apart: "hmac", key length, message length and MAC,
    // or a message length followed by its digest.
    while (lines >> word) {
        if (word == "hmac") {
            size_t klen, mlen;
            std::string want;
            lines >> klen >> mlen >> want;
            bytes key(klen, '\0');
            // Key bytes follow their own formula, 1, 14, 27 and so on, which the model has to
            // share as well. A key length of 0 leaves the key empty.
            for (size_t i = 0; i < klen; ++i)
                key[i] = static_cast<char>((i * 13 + 1) & 255);
            EXPECT_EQ(to_hex(hmac_new(*sha0_desc, key, 20)->digest(pattern(mlen))), want)
                << "key " << klen << ", message " << mlen;
        } else {
            std::string want;
            lines >> want;
            // std::stoul throws on a word that does not start with a number, so unexpected output
            // ends the test and is not passed over.
            size_t n = std::stoul(word);
            EXPECT_EQ(hash_hex(*sha0_desc, pattern(n)), want) << n << " bytes";
        }
        ++checked;
    }
    // Lengths 0 to 200 make 201 lines, and the HMAC cases add 5. Without this count, output that
    // stopped early with exit status 0 would pass on the lines it did print.
    EXPECT_EQ(checked, 201 + 5) << "the model printed every line";
}

// Both functions take the five-word state, whole 64-byte blocks and a block count, and change the
// state in place. No padding is involved, so this compares the compression step alone.
TEST(sha0, portable_and_accelerated_blocks_agree) {
    // The check has to come before the first accelerated call, since that code needs instructions
    // the CPU may not have.
    if (!sha0_accel_available())
        GTEST_SKIP() << "this CPU has no SHA instructions; only the portable code runs here";
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        // Gives 1 to 24 blocks, so odd and even counts both occur.
        size_t nblocks = 1 + rng() % 24;
        bytes data = test::random_string(rng, nblocks * 64);
        uint32_t h1[5], h2[5];
        // Both runs begin from the same random state and not from the hash's fixed start, so they
        // are also compared on states such as those in the middle of a message.
        for (int i = 0; i < 5; ++i)
            h1[i] = h2[i] = static_cast<uint32_t>(rng());
        sha0_blocks_portable(h1, u8(data), nblocks);
        sha0_blocks_accel(h2, u8(data), nblocks);
        ASSERT_EQ(0, std::memcmp(h1, h2, sizeof h1))
            << "round " << round << ", " << nblocks << " blocks";
    }
}

TEST(sha0, uses_the_accelerated_blocks_where_the_cpu_has_them) {
    // Comparing the two truth values catches both mistakes: picking the accelerated code on a CPU
    // without it, and staying with the portable code on a CPU that has it.
    EXPECT_EQ(sha0_blocks() == sha0_blocks_accel, sha0_accel_available());
}

TEST(hash, running_final_and_piecewise_updates_match_one_shot) {
    std::mt19937 rng(7);
    for (const hash_desc* h : {md5_desc, sha0_desc, sha1_desc}) {
        for (int round = 0; round < 200; ++round) {
            // Lengths run from 0 to 699 bytes. With 0 the inner loop does not run at all, and the
            // last check then covers a final with no update before it.
            bytes data = test::random_string(rng, rng() % 700);
            auto ctx = h->new_context();
            size_t pos = 0;
            // Sized from the descriptor because the hashes differ: 16 bytes for MD5, 20 for SHA-0
            // and SHA-1.
            bytes running(h->output_size(), '\0');
            while (pos < data.size()) {
                // The draw is 0 to 129, so a piece may be empty, may stay within a 64-byte block
                // or may span more than one. After an empty piece pos stays put and the loop draws
                // again.
                size_t n = std::min<size_t>(data.size() - pos, rng() % 130);
                ctx->update(data.data() + pos, n);
                pos += n;
                // A final in the middle must not disturb the running hash.
                ctx->final(u8(running));
                // The one-shot digest of the prefix is the reference for the running hash at this
                // point.
                ASSERT_EQ(running, h->digest(data.substr(0, pos)));
            }
            ctx->final(u8(running));
            ASSERT_EQ(running, h->digest(data));
        }
    }
}

TEST(hash, md5_and_sha1_equal_openssl_dgst) {
    test::temp_dir dir;
    std::mt19937 rng(99);
    // 55 bytes is the longest message whose padding still fits one block (55 + 1 + 8 = 64), and 64
    // bytes fill a block so that the padding needs another.
    const bytes inputs[] = {"",
                            "abc",
                            std::string(55, 'x'),
                            std::string(64, 'y'),
                            test::random_string(rng, 1400),
                            test::random_string(rng, 100000)};
    int i = 0;
    for (const auto& in : inputs) {
        std::string f = dir.write("in" + std::to_string(i++), in);
        // With -r openssl prints the digest first and the file name after it, so the first 32
        // characters are the MD5 and, on the next line, the first 40 the SHA-1.
        std::string md5 = test::run("openssl dgst -md5 -r " + f);
        std::string sha1 = test::run("openssl dgst -sha1 -r " + f);
        EXPECT_EQ(md5.substr(0, 32), hash_hex(*md5_desc, in)) << in.size() << " bytes";
        EXPECT_EQ(sha1.substr(0, 40), hash_hex(*sha1_desc, in)) << in.size() << " bytes";
    }
}

TEST(hmac, sha0_known_answers) {
    struct row {
        bytes key;
        std::string data;
        const char* mac;
    };
    const row rows[] = {
        {bytes(20, '\x0b'), "Hi There", "c2cbaa7817447fb494ca153a88f2f013f934ff58"},
        {"Jefe", "what do ya want for nothing?", "e13cc418ffa5e34731786bffcb3af84593463ba8"},
        // A key longer than a block is replaced by its SHA-0 digest.
        {bytes(100, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "2d60972a3e410ca772962048f8cd1936e4af2a21"},
    };
    for (const auto& r : rows) {
        // The MAC is checked by two routes, digest through hash_hex and mac into a plain array.
        // They must give the same 20 bytes.
        auto full = hmac_new(*sha0_desc, r.key, 20);
        EXPECT_EQ(hash_hex(*full, r.data), r.mac);
        uint8_t out[20];
        full->mac(r.data.data(), r.data.size(), out);
        EXPECT_EQ(to_hex(out, 20), r.mac);
        // Cut to 12 bytes: the first 12 bytes of the full value.
        auto cut = hmac_new(*sha0_desc, r.key, 12);
        EXPECT_EQ(cut->output_size(), 12u);
        cut->mac(r.data.data(), r.data.size(), out);
        // Two hex digits stand for a byte, so 12 bytes are the first 24 characters. The array
        // still holds the tail of the full MAC behind them, which is why only 12 bytes are turned
        // to hex.
        EXPECT_EQ(to_hex(out, 12), std::string(r.mac, 24));
    }
}

// HMAC hashes a key longer than the 64-byte block before use. A 100-byte key and its own 20-byte
// digest therefore end up as the same padded key, and every MAC made with them agrees.
TEST(hmac, long_key_is_the_same_as_its_digest) {
    bytes key(100, '\x5a');
    auto a = hmac_new(*sha0_desc, key, 20);
    auto b = hmac_new(*sha0_desc, sha0_desc->digest(key), 20);
    EXPECT_EQ(a->digest("payload"), b->digest("payload"));
}

// A request for 40 bytes is cut to the 20 that SHA-0 yields. Callers must size their buffers by
// output_size(), not by the length they asked for.
TEST(hmac, output_longer_than_the_hash_gives_the_full_digest) {
    auto h = hmac_new(*sha0_desc, "k", 40);
    EXPECT_EQ(h->output_size(), 20u);
    EXPECT_EQ(h->digest("x"), hmac_new(*sha0_desc, "k", 20)->digest("x"));
}

// The second final has to cover "abcdef" and not just "def", so taking a MAC must leave the
// context's running state as it was.
TEST(hmac, final_twice_with_update_between_covers_everything_so_far) {
    auto h = hmac_new(*sha0_desc, "key", 20);
    auto ctx = h->new_context();
    ctx->update("abc");
    bytes first(20, '\0'), second(20, '\0');
    ctx->final(u8(first));
    ctx->update("def");
    ctx->final(u8(second));
    EXPECT_EQ(first, h->digest("abc"));
    EXPECT_EQ(second, h->digest("abcdef"));
}

TEST(hmac, sha1_and_md5_equal_openssl_mac) {
    test::temp_dir dir;
    std::mt19937 rng(5);
    struct row {
        bytes key;
        bytes data;
    };
    // Key lengths of 64 and 65 sit on either side of the block size: the first is used as it is,
    // the second is hashed first. The first row adds empty data.
    const row rows[] = {
        {"k", ""},
        {bytes(20, '\x0b'), "Hi There"},
        {test::random_string(rng, 64), test::random_string(rng, 1400)},
        {test::random_string(rng, 65), test::random_string(rng, 3000)},
        {test::random_string(rng, 200), test::random_string(rng, 63)},
    };
    int i = 0;
    for (const auto& r : rows) {
        std::string f = dir.write("in" + std::to_string(i++), r.data);
        for (auto [h, name] : {std::pair{sha1_desc, "SHA1"}, std::pair{md5_desc, "MD5"}}) {
            std::string want =
                test::run(std::string("openssl mac -digest ") + name +
                          " -macopt hexkey:" + to_hex(r.key) + " -in " + f + " HMAC");
            // openssl mac prints capitals while to_hex gives small letters, so the case is folded
            // before comparing.
            for (auto& c : want)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto mac = hmac_new(*h, r.key, h->output_size());
            // Taking two characters per output byte also drops the newline that ends the program's
            // output.
            EXPECT_EQ(want.substr(0, 2 * h->output_size()), to_hex(mac->digest(r.data)))
                << name << ", key " << r.key.size() << " bytes, data " << r.data.size();
        }
    }
}

TEST(aes, check_key_bits_and_mode) {
    // Zero asks for the default and gets 256. The three AES key sizes come back unchanged, and a
    // size AES does not have comes back as 0.
    const std::pair<uint32_t, uint32_t> rows[] = {{0, 256},   {128, 128}, {192, 192},
                                                  {256, 256}, {100, 0},   {512, 0}};
    for (auto [in, want] : rows)
        EXPECT_EQ(aes_desc->check_key_bits(in), want) << in;
    EXPECT_TRUE(aes_desc->check_mode(0));
    EXPECT_TRUE(aes_desc->check_mode(1));
    EXPECT_FALSE(aes_desc->check_mode(2));
    // An unsupported key size yields a null context, so callers have to test the pointer. The
    // temporary key lives until the end of this whole expression, which covers the call.
    EXPECT_EQ(aes_desc->new_context(100, 1, u8(bytes(32, 'k'))), nullptr);
}

TEST(aes, fips197_blocks_both_ways) {
    struct row {
        uint32_t bits;
        const char* key;
        const char* cipher;
        uint32_t rounds;
    };
    const row rows[] = {
        {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
        {192, "000102030405060708090a0b0c0d0e0f1011121314151617",
         "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
        {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089", 14},
    };
    const bytes plain = from_hex("00112233445566778899aabbccddeeff");
    for (const auto& r : rows) {
        // The decoded key is a temporary that is gone after this statement, while the context is
        // used further down. The test thus relies on the context not needing the caller's key
        // bytes any more.
        auto ctx = aes_desc->new_context(r.bits, 1, u8(from_hex(r.key)));
        ASSERT_NE(ctx, nullptr);
        // AES uses one round per 32-bit key word plus six: 128 / 32 + 6 = 10, then 12 and 14.
        EXPECT_EQ(ctx->rounds(), r.rounds);
        uint8_t out[16], back[16];
        ctx->encrypt_block(u8(plain), out);
        EXPECT_EQ(to_hex(out, 16), r.cipher) << r.bits;
        ctx->decrypt_block(out, back);
        EXPECT_EQ(to_hex(back, 16), to_hex(plain)) << r.bits;
    }
}

TEST(cbc, equals_openssl_enc) {
    test::temp_dir dir;
    std::mt19937 rng(3);
    for (uint32_t bits : {128u, 256u}) {
        // Every length is a multiple of 16, because CBC works on whole blocks and nothing here
        // adds padding.
        for (size_t len : {16u, 32u, 1408u, 4096u}) {
            bytes key = test::random_string(rng, bits / 8), iv = test::random_string(rng, 16);
            bytes plain = test::random_string(rng, len);
            std::string f = dir.write("plain", plain);
            // -nopad keeps openssl from adding a padding block, so its file is as long as the
            // plaintext and can be compared whole.
            test::run("openssl enc -aes-" + std::to_string(bits) + "-cbc -nopad -K " + to_hex(key) +
                      " -iv " + to_hex(iv) + " -in " + f + " -out " + dir.file("cipher"));
            bytes want = dir.read("cipher");

            auto c = cbc_new(aes_desc->new_context(bits, 1, u8(key)));
            // The work is done on a copy, since plain is needed again to check the decryption.
            bytes buf = plain;
            c->set_iv(u8(iv));
            c->encrypt(u8(buf), u8(buf), buf.size()); // in place
            EXPECT_EQ(to_hex(buf), to_hex(want)) << bits << " bits, " << len << " bytes";
            // The chain keeps a pointer into the caller's output and not a copy. For 32 bytes it
            // points at byte 16. That buffer must stay alive and unchanged until the next encrypt
            // or set_iv.
            EXPECT_EQ(c->iv(), u8(buf) + len - 16) << "IV names the last ciphertext block";

            // Encrypting moved the IV on to the last ciphertext block, so the original has to be
            // set again before decrypting from the start.
            c->set_iv(u8(iv));
            c->decrypt(u8(buf), u8(buf), buf.size());
            EXPECT_EQ(buf, plain);
            EXPECT_EQ(c->iv(), u8(iv)) << "decrypt leaves the IV pointer alone";
        }
    }
}

TEST(cbc, one_call_equals_consecutive_calls_and_the_blockwise_chain) {
    std::mt19937 rng(11);
    bytes key = test::random_string(rng, 32), iv = test::random_string(rng, 16);
    bytes plain = test::random_string(rng, 32);
    // Zero key bits select the 256-bit default. The context made further down with an explicit 256
    // has to give the same bytes.
    auto c = cbc_new(aes_desc->new_context(0, 1, u8(key)));

    bytes whole(32, '\0');
    c->set_iv(u8(iv));
    c->encrypt(u8(plain), u8(whole), 32);

    bytes parts(32, '\0');
    c->set_iv(u8(iv));
    c->encrypt(u8(plain), u8(parts), 16);
    // No set_iv comes before this call on purpose: it must go on from the ciphertext block the
    // first call wrote at the start of parts.
    c->encrypt(u8(plain) + 16, u8(parts) + 16, 16);
    EXPECT_EQ(parts, whole);

    // The generic block-by-block chain of cipher_ctx, in place, agrees with the library's CBC.
    auto ctx = aes_desc->new_context(256, 1, u8(key));
    bytes buf = plain;
    // The qualified name calls the base class's own version even where a derived class overrides
    // it, which makes it an independent reference.
    ctx->cipher_ctx::cbc_encrypt(u8(iv), u8(buf), u8(buf), 32);
    EXPECT_EQ(buf, whole);
    ctx->cipher_ctx::cbc_decrypt(u8(iv), u8(buf), u8(buf), 32);
    EXPECT_EQ(buf, plain);
}

// One context serves packet after packet, each with its own IV and length, in place or not, both
// ways: every call must equal the block-by-block chain started from that call's IV alone.
TEST(cbc, each_call_starts_from_its_own_iv) {
    std::mt19937 rng(23);
    bytes key = test::random_string(rng, 32);
    // ctx is the context under test and carries whatever state its calls leave behind. ref has the
    // same key but is used only through the base class's chain.
    auto ctx = aes_desc->new_context(256, 1, u8(key));
    auto ref = aes_desc->new_context(256, 1, u8(key));
    // Long and short lengths alternate, so state left over from a 1408-byte call would show in the
    // 32-byte call after it.
    const size_t lens[] = {16, 1408, 32, 16, 96, 1408, 48};
    for (int round = 0; round < 3; ++round) {
        for (size_t len : lens) {
            SCOPED_TRACE(len);
            bytes iv = test::random_string(rng, 16), plain = test::random_string(rng, len);
            bytes want = plain;
            ref->cipher_ctx::cbc_encrypt(u8(iv), u8(want), u8(want), len);
            bytes got(len, '\0');
            // Round 0 uses separate buffers both ways, round 1 encrypts in place and round 2
            // decrypts in place.
            if (round == 1) {
                got = plain; // in place
                ctx->cbc_encrypt(u8(iv), u8(got), u8(got), len);
            } else {
                ctx->cbc_encrypt(u8(iv), u8(plain), u8(got), len);
            }
            ASSERT_EQ(to_hex(got), to_hex(want));
            bytes back(len, '\0');
            if (round == 2) {
                back = got;
                ctx->cbc_decrypt(u8(iv), u8(back), u8(back), len);
            } else {
                ctx->cbc_decrypt(u8(iv), u8(got), u8(back), len);
            }
            ASSERT_EQ(back, plain);
        }
    }
}

// Two MACs made together equal the two made one at a time, whatever the lengths (the blocks they
// share hashed together, the rest alone), over SHA-0 and over another hash.
TEST(hmac, mac_pair_equals_two_macs) {
    // The lengths cover equal pairs, empty messages on either side, and 63 against 64 bytes around
    // a block edge in both orders. With 200 and 1000 bytes the messages fill 3 and 15 whole
    // blocks, so one runs on long after the other has ended.
    const std::pair<size_t, size_t> lens[] = {{1436, 1436}, {0, 1436},   {1436, 0},
                                              {63, 64},     {64, 63},    {128, 128},
                                              {1436, 55},   {200, 1000}, {0, 0}};
    std::mt19937 rng(5);
    for (const hash_desc* h : {sha0_desc, sha1_desc}) {
        // The MAC is cut to 12 bytes, so it writes no more than that into each of the 12-byte
        // arrays below.
        auto mac = hmac_new(*h, test::random_string(rng, 20), 12);
        for (auto [na, nb] : lens) {
            SCOPED_TRACE(testing::Message() << na << " and " << nb);
            const bytes a = test::random_string(rng, na), b = test::random_string(rng, nb);
            uint8_t pa[12], pb[12], wa[12], wb[12];
            mac->mac_pair(u8(a), na, pa, u8(b), nb, pb);
            mac->mac(u8(a), na, wa);
            mac->mac(u8(b), nb, wb);
            EXPECT_EQ(to_hex(bytes(reinterpret_cast<char*>(pa), 12)),
                      to_hex(bytes(reinterpret_cast<char*>(wa), 12)));
            EXPECT_EQ(to_hex(bytes(reinterpret_cast<char*>(pb), 12)),
                      to_hex(bytes(reinterpret_cast<char*>(wb), 12)));
        }
    }
}

// Chains encrypted together, interleaved, give each chain's bytes from the library's CBC: equal
// lengths, mixed ones (the shorter ones end while the rest run on), and the IV right behind the
// data, as a sealed packet carries it.
TEST(aes_multi, interleaved_chains_equal_the_library_chain_by_chain) {
    // The interleaved code is called directly below, so a CPU without the instructions has to be
    // turned away here.
    if (!aes_multi_available())
        GTEST_SKIP() << "no AES instructions on this CPU";
    struct row {
        const char* what;
        std::vector<size_t> blocks;
    };
    // Lengths are counted in 16-byte blocks, so 87 stands for 1392 bytes. Rows with a short chain
    // first, last or in descending order make chains drop out at different places, and the last
    // row has one that takes no part at all.
    const row rows[] = {
        {"one chain", {87}},
        {"eight full packets", {87, 87, 87, 87, 87, 87, 87, 87}},
        {"mixed, short ones first and last", {1, 87, 4, 87, 2, 87, 87, 1}},
        {"equal short ones", {3, 3, 3}},
        {"descending", {8, 7, 6, 5, 4, 3, 2, 1}},
        {"an empty chain among others", {0, 5, 2}},
    };
    std::mt19937 rng(91);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const bytes key = test::random_string(rng, 32);
        auto ref = aes_desc->new_context(256, 1, u8(key));
        aes256_schedule ks;
        aes256_expand(u8(key), ks);
        std::vector<bytes> bufs, want;
        std::vector<cbc_chain> chains;
        for (size_t b : r.blocks) {
            bytes buf = test::random_string(rng, b * 16 + 16); // data, then its IV
            bytes w = buf.substr(0, b * 16);
            // The expected bytes are made while buf still holds plaintext, since the call under
            // test overwrites it. For b = 2 the data is bytes 0 to 31 and the IV bytes 32 to 47.
            ref->cipher_ctx::cbc_encrypt(u8(buf) + b * 16, u8(w), u8(w), w.size());
            bufs.push_back(std::move(buf));
            want.push_back(std::move(w));
        }
        // The chains hold raw pointers into bufs, so they are built only after the last push_back.
        // Growing the vector relocates its strings, and pointers taken earlier might no longer
        // hold.
        for (size_t i = 0; i < bufs.size(); ++i)
            chains.push_back({u8(bufs[i]), r.blocks[i], u8(bufs[i]) + r.blocks[i] * 16});
        aes256_cbc_encrypt_multi(ks, chains.data(), unsigned(chains.size()));
        for (size_t i = 0; i < bufs.size(); ++i)
            EXPECT_EQ(to_hex(bufs[i].substr(0, r.blocks[i] * 16)), to_hex(want[i]))
                << "chain " << i;
    }
}

TEST(compressor, round_trips_and_reports_failures) {
    const compressor& z = *zlib_compressor;
    EXPECT_STREQ(z.name(), "zlib");
    EXPECT_EQ(z.id(), 2u);
    std::mt19937 rng(1);
    const bytes inputs[] = {"", "a", bytes(1400, 'q'), test::random_string(rng, 1400),
                            test::random_string(rng, 70000)};
    for (const auto& in : inputs) {
        // Data that does not compress grows a little, so the buffer is larger than the input: 1400
        // random bytes get 1400 + 14 + 64 = 1478.
        bytes packed(in.size() + in.size() / 100 + 64, '\0');
        // The length goes in as the room available and comes out as the bytes written, for both
        // compress and uncompress.
        size_t plen = packed.size();
        ASSERT_TRUE(z.compress(u8(in), in.size(), u8(packed), plen));
        // The output buffer is exactly the size of the original, so an exact fit has to be enough.
        bytes back(in.size(), '\0');
        size_t blen = back.size();
        ASSERT_TRUE(z.uncompress(u8(packed), plen, u8(back), blen));
        EXPECT_EQ(blen, in.size());
        EXPECT_EQ(back, in);
        // An empty input has no smaller size to try: size() - 1 would wrap round to the largest
        // size_t.
        if (!in.empty()) {
            // Too little room: false, and the length left as it was.
            size_t small = in.size() - 1;
            EXPECT_FALSE(z.uncompress(u8(packed), plen, u8(back), small));
            EXPECT_EQ(small, in.size() - 1);
        }
    }
    // The first two bytes are a valid zlib header, so the refusal has to come from the data behind
    // it. The space after them also ends the hex escape.
    bytes garbage = "\x78\x9c not deflate data";
    bytes out(100, '\0');
    size_t olen = out.size();
    EXPECT_FALSE(z.uncompress(u8(garbage), garbage.size(), u8(out), olen));
    EXPECT_EQ(olen, 100u);
    // Random bytes do not shrink, so 1000 of them cannot fit into 10. The failed call must leave
    // the length at 10.
    bytes in = test::random_string(rng, 1000), tiny(10, '\0');
    size_t tlen = tiny.size();
    EXPECT_FALSE(z.compress(u8(in), in.size(), u8(tiny), tlen));
    EXPECT_EQ(tlen, 10u);
}

TEST(compressor, python_zlib_reads_ours_and_we_read_its) {
    test::temp_dir dir;
    bytes text;
    // The number changes from piece to piece (0, 919, 838 and so on) while the words repeat, which
    // gives text that compresses but is not one constant run.
    for (int i = 0; i < 300; ++i)
        text += "packet " + std::to_string(i * 7919 % 1000) + " over the tunnel; ";
    bytes packed(text.size() + 64, '\0');
    size_t plen = packed.size();
    ASSERT_TRUE(zlib_compressor->compress(u8(text), text.size(), u8(packed), plen));
    // Drops the unused room behind the stream, so that the file holds the compressed bytes and
    // nothing more.
    packed.resize(plen);
    std::string ours = dir.write("ours.z", packed);
    std::string got = test::run("python3 -c 'import sys,zlib; "
                                "sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1],\"rb\")"
                                ".read()))' " +
                                ours);
    EXPECT_EQ(got, text);

    std::string plain = dir.write("plain", text);
    bytes theirs = test::run("python3 -c 'import sys,zlib; "
                             "sys.stdout.buffer.write(zlib.compress(open(sys.argv[1],\"rb\")"
                             ".read(), 9))' " +
                             plain);
    bytes back(text.size(), '\0');
    size_t blen = back.size();
    ASSERT_TRUE(zlib_compressor->uncompress(u8(theirs), theirs.size(), u8(back), blen));
    EXPECT_EQ(back, text);
}

TEST(bytes_helpers, seq_increment_carries_and_wraps) {
    // The value is big-endian: the last byte is raised first and a carry moves towards the front,
    // as in 00ffffff to 01000000. A full counter wraps to zero, and the one-byte row shows that
    // the width comes from the length argument.
    const std::pair<const char*, const char*> rows[] = {
        {"000000ff", "00000100"},
        {"00000000", "00000001"},
        {"00ffffff", "01000000"},
        {"ffffffff", "00000000"},
        {"12", "13"},
    };
    for (auto [in, want] : rows) {
        bytes b = from_hex(in);
        seq_increment(u8(b), b.size());
        EXPECT_EQ(to_hex(b), want) << in;
    }
}

TEST(bytes_helpers, xor_bytes_works_in_place) {
    bytes a = from_hex("0102030405"), b = from_hex("ff00ff00ff");
    bytes out(5, '\0');
    // The function returns its destination pointer. The first output byte is 01 ^ ff = fe, the
    // second 02 ^ 00 = 02.
    EXPECT_EQ(xor_bytes(u8(out), u8(a), u8(b), 5), u8(out));
    EXPECT_EQ(to_hex(out), "fe02fc04fa");
    // Here the destination is also the first source, which must give the same bytes as the
    // separate buffer did.
    xor_bytes(u8(a), u8(a), u8(b), 5);
    EXPECT_EQ(to_hex(a), "fe02fc04fa");
}

TEST(bytes_helpers, mac_equal_needs_every_byte_and_the_length) {
    const bytes mac = from_hex("00112233445566778899aabbccddeeff01234567");
    const struct {
        bytes other;
        bool equal;
    } rows[] = {
        {mac, true},
        {from_hex("80112233445566778899aabbccddeeff01234567"), false}, // first byte, top bit
        {from_hex("00112233445566778899aabbccddeeff01234566"), false}, // last byte, low bit
        {mac.substr(0, 19), false},                                    // a prefix
        {mac + bytes(1, '\0'), false},                                 // longer
        {"", false},
    };
    // Each pair is compared in both orders, so the shorter value is once the first argument and
    // once the second.
    for (const auto& r : rows) {
        EXPECT_EQ(mac_equal(mac, r.other), r.equal) << to_hex(r.other);
        EXPECT_EQ(mac_equal(r.other, mac), r.equal) << to_hex(r.other);
    }
    // Two empty values count as equal, so a caller for whom an empty MAC must not pass has to
    // check the length itself.
    EXPECT_TRUE(mac_equal("", ""));
}

// random_fill also sets the size, as both strings start empty. Two fair 32-byte draws match with a
// chance of 1 in 2^256, so a failure here points to the random source and not to bad luck.
TEST(random, fills_and_differs) {
    bytes a, b;
    random_fill(a, 32);
    random_fill(b, 32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, bytes(32, '\0'));
}

} // namespace
} // namespace tv
