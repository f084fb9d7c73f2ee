// Compression on the datagram path: tagged payloads to a peer that agreed to it travel zlib-packed
// and open again at the receiver; no agreement, wrong sizes, control datagrams and bad streams.
#include "engine/datagram.h"

#include "tests/engine/pke_pair.h"
#include "tests/support/test_clock.h"
#include "transport/crypto.h"

#include <gtest/gtest.h>

#include <random>

namespace tv::test {
namespace {

// Sends payloads from end a of a tunnel_pair to end b and judges compression from both sides: a's
// tx counters, where wire_bytes falls below payload_bytes once a body was packed, and b's written
// list, which shows what came out after pump(). The first test feeds packets in through
// on_tap_ip4, the second calls send directly to find the size limits, and the third hands b
// ready-made compressed bodies. noise repeats its bytes for the same seed, so rows built on it
// behave alike in each run.
bytes noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes b(n, '\0');
    for (char& c : b)
        c = char(rng());
    return b;
}

TEST(datagram_compress, tagged_packets_shrink_only_when_both_ends_agreed) {
    // Packing depends on the sender's flags alone: in the second row a packs because a agreed, and
    // b, which did not, drops the datagram.
    const struct {
        const char* what;
        bool tagged, sender_agrees, receiver_agrees, random_body;
        bool smaller_on_wire, delivered;
    } rows[] = {
        {"both agree", true, true, true, false, true, true},
        {"receiver did not agree", true, true, false, false, true, false},
        {"nobody agreed", true, false, false, false, false, true},
        {"only the receiver agreed", true, false, true, false, false, true},
        {"incompressible body", true, true, true, true, false, true},
        {"untagged framing", false, true, true, false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clock;
        tunnel_pair t;
        if (row.tagged)
            t.a.p.caps |= cap_tagged;
        if (row.sender_agrees)
            t.a.p.negotiated |= neg_compress;
        if (row.receiver_agrees)
            t.b.p.negotiated |= neg_compress;
        bytes pkt = ip4_packet(t.a.own_id, t.b.own_id, 1400);
        // The first 20 bytes stay, so the addresses remain valid. The noise after them does not
        // get shorter, and the datagram must then go out in its plain form.
        if (row.random_body)
            pkt.replace(20, pkt.size() - 20, noise(pkt.size() - 20, 7));
        t.a.path.on_tap_ip4(1, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(), &t.a.p);
        // The framing counts as payload: 1402 bytes with the two-byte tagged form, 1401 with the
        // one-byte form.
        EXPECT_EQ(t.a.p.tx.payload_bytes, pkt.size() + (row.tagged ? 2 : 1));
        if (row.smaller_on_wire) {
            EXPECT_LT(t.a.p.tx.wire_bytes, t.a.p.tx.payload_bytes / 4);
        } else {
            EXPECT_EQ(t.a.p.tx.wire_bytes, t.a.p.tx.payload_bytes);
        }
        t.pump();
        if (row.delivered) {
            ASSERT_EQ(t.b.written.size(), 1u);
            EXPECT_EQ(t.b.written[0], pkt);
        } else {
            EXPECT_TRUE(t.b.written.empty());
        }
    }
}

TEST(datagram_compress, sizes_and_kinds_that_stay_uncompressed) {
    // Both limits are inclusive and count the framing: two bytes of it and 14 zeros make 16, which
    // is packed, while 13 zeros make 15, which is not. The bodies are zeros, so poor compression
    // cannot be why a row stays plain.
    const struct {
        const char* what;
        bytes payload;
        bool control;
        bool compressed;
    } rows[] = {
        {"15 bytes", "\x87\x10" + bytes(13, '\0'), false, false},
        {"16 bytes", "\x87\x10" + bytes(14, '\0'), false, true},
        {"2048 bytes", "\x87\x10" + bytes(2046, '\0'), false, true},
        {"2049 bytes", "\x87\x10" + bytes(2047, '\0'), false, false},
        {"control", "\x87\x10" + bytes(500, '\0'), true, false},
        {"not tagged", "\x80" + bytes(500, '\0'), false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clock;
        tunnel_pair t;
        t.a.p.negotiated |= neg_compress;
        t.a.path.send(t.a.p, row.payload, row.control, true);
        EXPECT_EQ(t.a.p.tx.payload_bytes, row.payload.size());
        EXPECT_EQ(t.a.p.tx.wire_bytes < row.payload.size(), row.compressed);
    }
}

TEST(datagram_compress, bad_compressed_bodies_are_dropped) {
    auto packed = [](const bytes& inner, uint8_t tag = 0x2F) {
        bytes out(4096, '\0');
        // n goes in as the room in out and comes back as the length of the stream, which resize
        // then cuts to.
        size_t n = out.size();
        EXPECT_TRUE(zlib_compressor->compress(reinterpret_cast<const uint8_t*>(inner.data()),
                                              inner.size(), reinterpret_cast<uint8_t*>(out.data()),
                                              n));
        out.resize(n);
        return bytes(1, char(dg_tagged)) + char(tag) + out;
    };
    test_clock clock;
    tunnel_pair t;
    t.b.p.negotiated |= neg_compress;
    const bytes pkt = ip4_packet(t.a.own_id, t.b.own_id, 300);
    // The oversized row opens to 1 + 300 + 2000 = 2301 bytes. In the row compressed twice,
    // substr(1) takes off the leading dg_tagged byte, so the outer stream opens to another 0x2F
    // tag.
    const struct {
        const char* what;
        bytes payload;
        bool delivered;
    } rows[] = {
        {"a good one", packed("\x10" + pkt), true},
        {"unknown compressor", packed("\x10" + pkt, 0x3F), false},
        {"not a zlib stream", "\x87\x2F" + noise(200, 3), false},
        {"opens beyond 2048 bytes", packed("\x10" + pkt + bytes(2000, '\0')), false},
        {"opens to nothing", packed(""), false},
        {"compressed twice", packed(packed("\x10" + pkt).substr(1)), false},
        {"inner tag of no kind", packed("\x17" + pkt), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The pair is shared by the rows, so the packet of an earlier row must go before this one
        // is judged.
        t.b.written.clear();
        t.a.path.send(t.a.p, row.payload, false, false); // a has no agreement: sent as it is
        t.pump();
        if (row.delivered) {
            ASSERT_EQ(t.b.written.size(), 1u);
            EXPECT_EQ(t.b.written[0], pkt);
        } else {
            EXPECT_TRUE(t.b.written.empty());
        }
    }
}

} // namespace
} // namespace tv::test
