// Reliable peer messages: rim pieces and rdd items between two ends over a fake wire that loses
// and reorders datagrams on a settable clock; the pieces a text becomes, acknowledgements,
// repeats, gaps, caps, and what happens to the queues of a peer that leaves.
#include "engine/datagram.h"
#include "engine/peer.h"
#include "engine/reliable.h"
#include "tests/engine/log_capture.h"
#include "foundation/text.h"
#include "tests/support/test_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tv::test {
namespace {

// One end: its record of the other end, what it sent and what it was handed.
struct end : reliable_host {
    peer p;
    std::vector<bytes> sent;      // datagrams, type byte first
    std::vector<bytes> texts;     // rim pieces delivered
    std::vector<bytes> items;     // rdd items delivered
    bool admit = true;            // the rate limiter's answer
    std::vector<size_t> admitted; // lengths asked for

    explicit end(uint32_t other) {
        p.id = other;
        p.state = ps_direct;
        p.caps = cap_rim | cap_rdd;
    }
    void rel_send(peer&, bytes payload) override { sent.push_back(std::move(payload)); }
    bool rel_admit(peer&, size_t len, uint64_t) override {
        admitted.push_back(len);
        return admit;
    }
    void rel_rim_text(peer&, std::string_view t) override { texts.emplace_back(t); }
    void rel_rdd_item(peer&, std::string_view i) override { items.emplace_back(i); }

    // Hands one datagram of the other end to this one, as the session's tick would.
    void take(const bytes& d, uint64_t now) {
        std::string_view body = std::string_view(d).substr(1);
        if (uint8_t(d[0]) == dg_rim)
            rim_receive(p, body, now, *this);
        else if (uint8_t(d[0]) == dg_rdd)
            rdd_receive(p, body, now, *this);
        else
            FAIL() << "unexpected type " << int(uint8_t(d[0]));
    }
    // The session's slow tick for this peer.
    void tick(uint64_t now) {
        rim_pump(p, now, *this);
        rdd_send(p, now, *this);
    }
};

struct rim_msg {
    uint32_t seq, ack;
    bytes text;
};
rim_msg parse_rim(const bytes& d) {
    EXPECT_EQ(uint8_t(d[0]), dg_rim);
    msg_reader r(std::string_view(d).substr(1));
    rim_msg m;
    m.seq = get_u32(r);
    m.ack = get_u32(r);
    m.text = get_blob(r);
    EXPECT_TRUE(r.at_end());
    return m;
}
bytes rim_datagram(uint32_t seq, uint32_t ack, std::string_view text) {
    bytes d;
    put_u32(d, seq);
    put_u32(d, ack);
    put_blob(d, text);
    return d;
}
bytes words(std::initializer_list<uint32_t> ws, std::string_view tail = {}) {
    bytes d;
    for (uint32_t w : ws)
        put_u32(d, w);
    d += tail;
    return d;
}
// The text the receiving user interface shows: pieces starting with 0x02 continue the previous.
bytes joined(const std::vector<bytes>& pieces) {
    bytes out;
    for (const bytes& p : pieces)
        out += (!p.empty() && p[0] == '\x02') ? p.substr(1) : p;
    return out;
}
bytes pattern_text(size_t n) {
    bytes t;
    for (size_t i = 0; i < n; ++i)
        t.push_back(char('a' + (i * 7 + i / 26) % 26));
    return t;
}

// A wire that loses a share of the datagrams and delays each by a random time, so that later ones
// overtake earlier ones. Everything runs on the test clock.
struct lossy_wire {
    struct flight {
        uint64_t at;
        uint64_t order;
        end* to;
        bytes d;
    };
    std::mt19937 rng;
    double loss;
    uint64_t max_delay;
    std::vector<flight> air;
    uint64_t order = 0;
    size_t lost = 0, overtaken = 0;

    lossy_wire(uint32_t seed, double l, uint64_t delay) : rng(seed), loss(l), max_delay(delay) {}

    void carry(end& from, end& to, uint64_t now) {
        for (bytes& d : from.sent) {
            if (std::uniform_real_distribution<>(0, 1)(rng) < loss) {
                ++lost;
                continue;
            }
            uint64_t delay =
                max_delay ? std::uniform_int_distribution<uint64_t>(0, max_delay)(rng) : 0;
            air.push_back({now + delay, order++, &to, std::move(d)});
        }
        from.sent.clear();
    }
    // Delivers what has arrived by now, in arrival order.
    void land(uint64_t now) {
        std::stable_sort(air.begin(), air.end(),
                         [](const flight& a, const flight& b) { return a.at < b.at; });
        uint64_t last_order = 0;
        bool any = false;
        while (!air.empty() && air.front().at <= now) {
            flight f = std::move(air.front());
            air.erase(air.begin());
            if (any && f.order < last_order)
                ++overtaken;
            last_order = f.order;
            any = true;
            f.to->take(f.d, now);
        }
    }
};

TEST(reliable, long_chat_and_items_arrive_once_and_in_order_over_a_lossy_reordering_wire) {
    const struct {
        uint32_t seed;
        double loss;
        uint64_t max_delay;
    } rows[] = {
        {1, 0.0, 0},   // a clean wire
        {2, 0.3, 0},   // loss only
        {3, 0.0, 400}, // reordering only
        {4, 0.3, 400}, // both
        {5, 0.5, 900}, // heavy
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seed);
        test_clock clk(5000);
        end a(0x05010002), b(0x05010001);
        lossy_wire w(row.seed, row.loss, row.max_delay);
        const bytes long_text = pattern_text(5000), reply = pattern_text(1500);
        ASSERT_TRUE(rim_enqueue(a.p, long_text, clk.now_ms(), a));
        ASSERT_TRUE(rim_enqueue(b.p, reply, clk.now_ms(), b));
        std::vector<bytes> items;
        for (int i = 0; i < 12; ++i) {
            items.push_back("item " + std::to_string(i) + bytes(size_t(i) * 40, char('A' + i)));
            ASSERT_TRUE(rdd_enqueue(a.p, items.back()));
        }
        ASSERT_TRUE(rdd_enqueue(b.p, "back"));
        // Each 20 ms the wire moves; every 100 ms both ends run their tick.
        int step = 0;
        for (; step < 20000; ++step) {
            uint64_t now = clk.now_ms();
            if (step % 5 == 0) {
                a.tick(now);
                b.tick(now);
            }
            w.carry(a, b, now);
            w.carry(b, a, now);
            w.land(now);
            if (b.texts.size() == 5 && a.texts.size() == 2 && b.items.size() == items.size() &&
                a.items.size() == 1 && !reliable_pending(a.p) && !reliable_pending(b.p) &&
                w.air.empty())
                break;
            clk.advance(20);
        }
        ASSERT_LT(step, 20000) << "not all delivered and acknowledged";
        EXPECT_EQ(joined(b.texts), long_text);
        EXPECT_EQ(joined(a.texts), reply);
        EXPECT_EQ(b.items, items);
        EXPECT_EQ(a.items, std::vector<bytes>{"back"});
        if (row.loss > 0) {
            EXPECT_GT(w.lost, 0u);
        }
        if (row.max_delay > 0) {
            EXPECT_GT(w.overtaken, 0u);
        }
    }
}

TEST(reliable, a_text_becomes_pieces_of_at_most_1024_bytes) {
    const struct {
        size_t len;
        std::vector<size_t> pieces; // sizes on the wire, continuation byte included
    } rows[] = {
        {0, {}}, {1, {1}}, {1024, {1024}}, {1025, {1024, 2}}, {2500, {1024, 1025, 453}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.len);
        test_clock clk;
        end a(0x05010002);
        a.p.rim.next_seq = 7;
        const bytes text = pattern_text(row.len);
        ASSERT_TRUE(rim_enqueue(a.p, text, clk.now_ms(), a));
        if (row.pieces.empty()) {
            // Nothing queued, but an acknowledgement-only rim goes out.
            ASSERT_EQ(a.sent.size(), 1u);
            rim_msg m = parse_rim(a.sent[0]);
            EXPECT_EQ(m.seq, 0u);
            EXPECT_TRUE(m.text.empty());
            continue;
        }
        ASSERT_EQ(a.sent.size(), row.pieces.size());
        std::vector<bytes> got;
        for (size_t i = 0; i < a.sent.size(); ++i) {
            rim_msg m = parse_rim(a.sent[i]);
            EXPECT_EQ(m.seq, 7 + i);
            EXPECT_EQ(m.text.size(), row.pieces[i]);
            EXPECT_EQ(m.text[0] == '\x02', i > 0);
            got.push_back(m.text);
        }
        EXPECT_EQ(joined(got), text);
    }
}

// Every piece is shown as a line of its own, so each must be whole UTF-8 characters.
TEST(reliable, multibyte_text_is_cut_between_characters) {
    const bytes cjk = "\xe6\xbc\xa2", emoji = "\xf0\x9f\x98\x80", accent = "\xc3\xa9";
    auto times = [](const bytes& s, size_t n) {
        bytes out;
        for (size_t i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const struct {
        const char* what;
        bytes text;
        std::vector<size_t> pieces; // text bytes of each piece, continuation byte not counted
    } rows[] = {
        // The user interface's kind byte, then three-byte characters: 1 + 341 * 3 = 1024 fits.
        {"kind byte and CJK", "\x02" + times(cjk, 700), {1024, 1023, 54}},
        {"four-byte characters", "\x02" + times(emoji, 600), {1021, 1024, 356}},
        {"two-byte characters, odd start", "\x02" "a" + times(accent, 1200), {1024, 1024, 354}},
        {"a character ending at the cut", times("a", 1021) + cjk + "b", {1024, 1}},
        {"mixed", times(cjk + emoji + accent, 250), {1024, 1022, 204}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clk;
        end a(0x05010002);
        ASSERT_TRUE(rim_enqueue(a.p, row.text, clk.now_ms(), a));
        std::vector<bytes> got;
        std::vector<size_t> sizes;
        for (const bytes& d : a.sent) {
            const bytes t = parse_rim(d).text;
            got.push_back(t);
            const bytes body = got.size() > 1 ? t.substr(1) : t;
            sizes.push_back(body.size());
            // A piece alone decodes without a replacement character.
            EXPECT_EQ(wide_to_utf8(utf8_to_wide(body)), body) << "piece " << got.size();
        }
        EXPECT_EQ(sizes, row.pieces);
        bytes whole = got.empty() ? bytes() : got[0];
        for (size_t i = 1; i < got.size(); ++i)
            whole += got[i].substr(1);
        EXPECT_EQ(whole, row.text);
    }
}

// Bytes that are not UTF-8 still go whole, in pieces of the fixed size.
TEST(reliable, text_that_is_not_utf8_is_cut_at_the_piece_size) {
    test_clock clk;
    end a(0x05010002);
    const bytes text(2100, '\x80');
    ASSERT_TRUE(rim_enqueue(a.p, text, clk.now_ms(), a));
    std::vector<bytes> got;
    for (const bytes& d : a.sent)
        got.push_back(parse_rim(d).text);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), 1024u);
    EXPECT_EQ(got[1].size(), 1025u);
    EXPECT_EQ(joined(got).size(), text.size());
}

TEST(reliable, rim_receive_cases) {
    const struct {
        const char* what;
        uint32_t last_rx;
        uint32_t seq, ack;
        size_t delivered;
        uint32_t last_rx_after;
        size_t queue_after; // of the receiver's own pieces 1..5
        bool ack_due;
    } rows[] = {
        {"next in order", 3, 4, 0, 1, 4, 5, false}, // acknowledged at once by the pump
        {"acknowledgement only", 3, 0, 2, 0, 3, 3, false},
        {"acknowledges everything", 3, 0, 7, 0, 3, 0, false},
        {"repeated", 3, 3, 0, 0, 3, 5, true},
        {"older", 3, 1, 0, 0, 3, 5, true},
        {"skips one", 3, 5, 0, 0, 3, 5, false},
        {"in order with acknowledgement", 3, 4, 4, 1, 4, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Far ahead of other tests' clocks: the limit of the refusal lines is the process's.
        test_clock clk{3000000000000ull};
        log_capture logs;
        end b(0x05010001);
        b.p.rim.last_rx = row.last_rx;
        for (uint32_t s = 1; s <= 5; ++s)
            b.p.rim.queue.push_back({s, "mine"});
        b.p.rim.next_seq = 6;
        b.p.rim.last_send = clk.now_ms(); // just sent: nothing is repeated now
        b.take(bytes(1, char(dg_rim)) + rim_datagram(row.seq, row.ack, row.seq ? "hello" : ""),
               clk.now_ms());
        EXPECT_EQ(b.texts.size(), row.delivered);
        EXPECT_EQ(b.p.rim.last_rx, row.last_rx_after);
        EXPECT_EQ(b.p.rim.queue.size(), row.queue_after);
        EXPECT_EQ(b.p.rim.due, row.ack_due);
        if (row.seq == 5) {
            EXPECT_EQ(logs.count("out-of-order rim 3/5").written, 1u);
        }
        if (row.delivered) {
            // The pump answered at once, carrying the new acknowledgement.
            ASSERT_FALSE(b.sent.empty());
            EXPECT_EQ(parse_rim(b.sent.back()).ack, row.seq);
        }
        if (row.ack_due) {
            // The next pump acknowledges.
            b.sent.clear();
            rim_pump(b.p, clk.now_ms(), b);
            ASSERT_FALSE(b.sent.empty());
            EXPECT_EQ(parse_rim(b.sent[0]).ack, row.last_rx);
        }
    }
}

TEST(reliable, malformed_rims_are_refused) {
    test_clock clk;
    end b(0x05010001);
    const bytes good = rim_datagram(1, 0, "hi");
    for (const bytes& body : {good.substr(0, 7), good.substr(0, good.size() - 1), good + "x",
                              bytes("\0\0\0\x01\0\0\0\0\x85\x80\x80\x80\x01", 13)}) {
        EXPECT_THROW(rim_receive(b.p, body, clk.now_ms(), b), parser::err);
    }
    EXPECT_TRUE(b.texts.empty());
    EXPECT_EQ(b.p.rim.last_rx, 0u);
}

TEST(reliable, unacknowledged_rims_are_repeated_after_the_resend_time) {
    test_clock clk;
    end a(0x05010002);
    ASSERT_TRUE(rim_enqueue(a.p, "one", clk.now_ms(), a));
    ASSERT_EQ(a.sent.size(), 1u);
    a.sent.clear();
    clk.advance(reliable_resend_ms);
    rim_pump(a.p, clk.now_ms(), a);
    EXPECT_TRUE(a.sent.empty()) << "repeated before the resend time passed";
    clk.advance(1);
    rim_pump(a.p, clk.now_ms(), a);
    ASSERT_EQ(a.sent.size(), 1u);
    EXPECT_EQ(parse_rim(a.sent[0]).text, "one");
}

// A peer that answers nothing (its loop busy with key exchanges for a whole network, or gone
// quiet) is sent the same pieces ever less often, down to one repeat every 4 s. The acknowledgement
// of the repeated piece keeps that wait (it measures nothing); the first piece answered without a
// repeat brings the next repeat back to 250 ms.
TEST(reliable, silent_repeats_back_off_to_a_cap_and_an_acknowledgement_starts_over) {
    const struct {
        const char* what;
        bool rim;
        std::vector<uint64_t> gaps; // ms between the sends of one unanswered piece or item
    } rows[] = {
        // A rim goes again once the resend time has passed, an rdd item once it has come.
        {"rim", true, {251, 501, 1001, 2001, 4001, 4001}},
        {"rdd", false, {250, 500, 1000, 2000, 4000, 4000}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clk;
        end a(0x05010002), b(0x05010001);
        auto send = [&](const char* text) {
            if (row.rim)
                ASSERT_TRUE(rim_enqueue(a.p, text, clk.now_ms(), a));
            else
                ASSERT_TRUE(rdd_enqueue(a.p, text));
            a.tick(clk.now_ms());
            ASSERT_EQ(a.sent.size(), 1u);
        };
        // The times between sends while nobody answers, for as many sends as the row lists.
        auto gaps = [&](size_t n) {
            std::vector<uint64_t> out;
            uint64_t last = clk.now_ms();
            for (int ms = 0; ms < 20000 && out.size() < n; ++ms) {
                a.sent.clear();
                clk.advance(1);
                a.tick(clk.now_ms());
                if (!a.sent.empty()) {
                    out.push_back(clk.now_ms() - last);
                    last = clk.now_ms();
                }
            }
            return out;
        };
        send("one");
        EXPECT_EQ(gaps(row.gaps.size()), row.gaps);
        // The last datagram arrives and b answers it at once, 30 ms later on the wire.
        auto answer = [&] {
            b.sent.clear();
            b.take(a.sent.back(), clk.now_ms());
            b.tick(clk.now_ms());
            ASSERT_FALSE(b.sent.empty());
            clk.advance(30);
            for (const bytes& d : b.sent)
                a.take(d, clk.now_ms());
            b.sent.clear();
            a.sent.clear();
        };
        answer();
        // "one" went six times: its acknowledgement keeps the long wait for the next piece, which
        // is answered before that wait runs out, without a repeat.
        send("two");
        answer();
        // That answer measured a quick round trip: a new piece's first repeat comes soon again.
        send("three");
        EXPECT_EQ(gaps(1), std::vector<uint64_t>{row.gaps.front()});
        EXPECT_EQ(joined(row.rim ? b.texts : b.items), "onetwo");
    }
}

// One end sends pieces or items one after the other to a peer that answers everything it receives
// at once, but whose answers reach the sender only `delay` ms later (its loop is busy with key
// exchanges, or the path is long). Runs on the test clock, one millisecond at a time.
struct late_answers {
    test_clock& clk;
    bool rim;
    end a{0x05010002}, b{0x05010001};
    std::vector<std::pair<uint64_t, bytes>> air; // b's answers and when they reach a
    size_t sends = 0, queued = 0;

    late_answers(test_clock& c, bool r) : clk(c), rim(r) {}

    bool pending() const { return rim ? !a.p.rim.queue.empty() : !a.p.rdd.queue.empty(); }
    void enqueue() {
        const std::string what = "item " + std::to_string(queued++);
        if (rim)
            ASSERT_TRUE(rim_enqueue(a.p, what, clk.now_ms(), a));
        else
            ASSERT_TRUE(rdd_enqueue(a.p, what));
    }
    // One millisecond: a's tick, what a sent reaches b unless `lose`, b answers, answers land.
    void step(uint64_t delay, bool lose = false) {
        a.tick(clk.now_ms());
        sends += a.sent.size();
        for (const bytes& d : a.sent)
            if (!lose)
                b.take(d, clk.now_ms());
        a.sent.clear();
        b.tick(clk.now_ms());
        for (bytes& d : b.sent)
            air.push_back({clk.now_ms() + delay, std::move(d)});
        b.sent.clear();
        for (size_t i = 0; i < air.size();) {
            if (air[i].first <= clk.now_ms()) {
                a.take(air[i].second, clk.now_ms());
                air.erase(air.begin() + long(i));
            } else {
                ++i;
            }
        }
        clk.advance(1);
    }
    // n pieces or items, each queued once the one before is acknowledged. Returns the repeats.
    size_t exchange(int n, uint64_t delay) {
        const size_t before = sends;
        for (int i = 0; i < n; ++i) {
            enqueue();
            for (int ms = 0; ms < 60000 && pending(); ++ms)
                step(delay);
            EXPECT_FALSE(pending()) << "never acknowledged";
        }
        return sends - before - size_t(n);
    }
    // The wait before the first repeat of a piece or item that nothing answers.
    uint64_t first_wait() {
        enqueue();
        const size_t before = sends;
        const uint64_t start = clk.now_ms();
        for (int ms = 0; ms < 60000 && sends < before + 2; ++ms)
            step(0, true);
        EXPECT_EQ(sends, before + 2);
        // A rim goes again once the wait has passed, an rdd item once it has come.
        return clk.now_ms() - 1 - start - (rim ? 1 : 0);
    }
};

// The first wait before a repeat follows the measured round trip: answers that come late are
// waited for instead of provoking a repeat of everything, quick ones keep the wait at 250 ms, and
// the wait never goes beyond the cap.
TEST(reliable, the_first_repeat_waits_for_the_measured_round_trip) {
    const struct {
        const char* what;
        uint64_t delay;
        size_t repeats;            // of 8 pieces or items, each sent after the last was answered
        uint64_t wait_lo, wait_hi; // the first wait of the next one, unanswered
    } rows[] = {
        // The first one goes again (nothing is measured yet); its acknowledgement keeps the
        // doubled wait, so the second is answered in time and measured.
        {"answers after 400 ms", 400, 1, 401, 1000},
        {"quick answers keep the floor", 20, 0, reliable_resend_ms, reliable_resend_ms},
        // The first goes three times, the second twice; from the third on the cap holds.
        {"answers after 3 s", 3000, 4, reliable_resend_max_ms, reliable_resend_max_ms},
    };
    for (const auto& row : rows) {
        for (bool rim : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (rim ? " rim" : " rdd"));
            test_clock clk(5000);
            late_answers t(clk, rim);
            EXPECT_EQ(t.exchange(8, row.delay), row.repeats);
            const uint64_t wait = t.first_wait();
            EXPECT_GE(wait, row.wait_lo);
            EXPECT_LE(wait, row.wait_hi);
        }
    }
}

// A repeated piece or item may be answered for either copy, so its acknowledgement measures
// nothing: after one whose first copy was lost and whose repeat is answered quickly or slowly, the
// wait is the same as if it had never been sent.
TEST(reliable, the_acknowledgement_of_a_repeat_is_not_measured) {
    const struct {
        const char* what;
        uint64_t repeat_answer; // ms until the repeat's answer reaches the sender
    } rows[] = {
        {"quick answer to the repeat", 10},
        {"slow answer to the repeat", 900},
    };
    for (const auto& row : rows) {
        for (bool rim : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (rim ? " rim" : " rdd"));
            test_clock c1(5000), c2(5000);
            late_answers with(c1, rim), without(c2, rim);
            with.exchange(8, 400);
            without.exchange(8, 400);
            // The first copy is lost; the repeat reaches the peer and is answered.
            with.enqueue();
            with.step(0, true);
            for (int ms = 0; ms < 60000 && with.pending(); ++ms)
                with.step(row.repeat_answer);
            ASSERT_FALSE(with.pending());
            ASSERT_EQ(with.sends, without.sends + 2);
            // One more answered after 400 ms on both, without a repeat: the same estimate.
            EXPECT_EQ(with.exchange(1, 400), 0u);
            EXPECT_EQ(without.exchange(1, 400), 0u);
            const uint64_t wait = without.first_wait();
            EXPECT_GT(wait, 400u);
            EXPECT_EQ(with.first_wait(), wait);
        }
    }
}

// Both ends send an item at once (a newly keyed tunnel announces its peer bits from both sides):
// the word each owes the other goes out at its next tick on its own, not with the next repeat of
// its own item, which would make both items go twice.
TEST(reliable, an_owed_word_does_not_wait_for_the_own_items_resend_time) {
    const struct {
        const char* what;
        std::vector<const char*> a_items;
        std::vector<size_t> reach_b; // which of a's datagrams arrive
        uint32_t b_word;             // what b sends at its next tick
        size_t a_queue_after;        // a's items still unacknowledged
    } rows[] = {
        {"item acknowledged", {"bits"}, {0}, rdd_ack | 2, 0},
        {"gap answered by a NACK", {"one", "two"}, {1}, rdd_nack | 1, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clk;
        end a(0x05010002), b(0x05010001);
        for (const char* item : row.a_items)
            ASSERT_TRUE(rdd_enqueue(a.p, item));
        ASSERT_TRUE(rdd_enqueue(b.p, "own bits"));
        a.tick(clk.now_ms());
        b.tick(clk.now_ms());
        ASSERT_EQ(b.sent.size(), 1u);
        b.sent.clear();
        for (size_t i : row.reach_b)
            b.take(a.sent[i], clk.now_ms());
        a.sent.clear();
        clk.advance(100); // b's next tick, well before its own item is due again
        b.tick(clk.now_ms());
        ASSERT_EQ(b.sent.size(), 1u);
        EXPECT_EQ(b.sent[0], bytes(1, char(dg_rdd)) + words({row.b_word}));
        a.take(b.sent[0], clk.now_ms());
        EXPECT_EQ(a.p.rdd.queue.size(), row.a_queue_after);
    }
}

// Both ends send an item at once, and each acknowledges the other's on its own. When the peer's
// acknowledgement of our item arrives after its item and before our next tick, the word we owe for
// its item must still go out: otherwise the peer repeats an item that had arrived.
TEST(reliable, an_acknowledgement_received_keeps_the_word_owed_for_the_peers_item) {
    const struct {
        const char* what;
        bool ack_first; // a's acknowledgement reaches b before a's item
    } rows[] = {
        {"a's item, then a's acknowledgement", false},
        {"a's acknowledgement, then a's item", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        test_clock clk;
        end a(0x05010002), b(0x05010001);
        ASSERT_TRUE(rdd_enqueue(a.p, "a bits"));
        ASSERT_TRUE(rdd_enqueue(b.p, "b bits"));
        a.tick(clk.now_ms());
        b.tick(clk.now_ms());
        ASSERT_EQ(a.sent.size(), 1u);
        ASSERT_EQ(b.sent.size(), 1u);
        // a gets b's item first and answers it in the same pass, while its own item waits.
        a.take(b.sent[0], clk.now_ms());
        b.sent.clear();
        a.tick(clk.now_ms());
        ASSERT_EQ(a.sent.size(), 2u);
        const bytes a_item = a.sent[0], a_ack = a.sent[1];
        ASSERT_EQ(a_ack, bytes(1, char(dg_rdd)) + words({rdd_ack | 2}));
        a.sent.clear();
        clk.advance(20);
        if (row.ack_first)
            b.take(a_ack, clk.now_ms());
        b.take(a_item, clk.now_ms());
        if (!row.ack_first)
            b.take(a_ack, clk.now_ms());
        EXPECT_TRUE(b.p.rdd.queue.empty());
        // b's next tick acknowledges a's item; from then on nobody sends anything again.
        size_t repeats = 0;
        for (int ms = 0; ms < 10000; ++ms) {
            clk.advance(1);
            b.tick(clk.now_ms());
            for (const bytes& d : b.sent)
                a.take(d, clk.now_ms());
            b.sent.clear();
            a.tick(clk.now_ms());
            repeats += a.sent.size();
            for (const bytes& d : a.sent)
                b.take(d, clk.now_ms());
            a.sent.clear();
        }
        EXPECT_TRUE(a.p.rdd.queue.empty());
        EXPECT_EQ(repeats, 0u);
        EXPECT_EQ(a.items, std::vector<bytes>{"b bits"});
        EXPECT_EQ(b.items, std::vector<bytes>{"a bits"});
    }
}

TEST(reliable, rdd_receive_cases) {
    const struct {
        const char* what;
        bytes body;
        std::vector<bytes> delivered;
        uint32_t rx_next_after, send_base_after;
        size_t queue_after; // of the receiver's own items 1..3
        bool ack_owed, nack_owed;
    } rows[] = {
        {"in order", words({rdd_data_areq | 4}, "x"), {"x"}, 5, 1, 3, true, false},
        {"without request", words({rdd_data | 4}, "x"), {"x"}, 5, 1, 3, false, false},
        {"duplicate", words({rdd_data_areq | 3}, "x"), {}, 4, 1, 3, true, false},
        {"gap", words({rdd_data_areq | 6}, "x"), {}, 4, 1, 3, true, true},
        {"ack then data",
         words({rdd_ack | 3, rdd_data_areq | 4}, "y"),
         {"y"},
         5,
         3,
         1,
         true,
         false},
        {"ack beyond the queue", words({rdd_ack | 100}), {}, 4, 4, 0, false, false},
        {"unknown kinds skipped",
         words({0x80000000u | 9, 0xE0000000u, rdd_data | 4}, "z"),
         {"z"},
         5,
         1,
         3,
         false,
         false},
        {"short tail ignored", words({rdd_ack | 2}, "ab"), {}, 4, 2, 2, false, false},
        {"empty item", words({rdd_data | 4}), {""}, 5, 1, 3, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        end b(0x05010001);
        b.p.rdd.rx_next = 4;
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(rdd_enqueue(b.p, "own"));
        rdd_receive(b.p, row.body, 0, b);
        EXPECT_EQ(b.items, row.delivered);
        EXPECT_EQ(b.p.rdd.rx_next, row.rx_next_after);
        EXPECT_EQ(b.p.rdd.send_base, row.send_base_after);
        EXPECT_EQ(b.p.rdd.queue.size(), row.queue_after);
        EXPECT_EQ(b.p.rdd.ack_owed, row.ack_owed);
        EXPECT_EQ(b.p.rdd.nack_owed, row.nack_owed);
    }
}

// Two ends that disagree on their numbers repeat and refuse every resend time for as long as the
// tunnel lasts: the refusals write a handful of lines a second, and count the rest.
TEST(reliable, refusals_write_a_handful_of_lines_a_second) {
    const struct {
        const char* what;
        bytes datagram; // type byte first
        const char* line;
    } rows[] = {
        {"rim already seen", bytes(1, char(dg_rim)) + rim_datagram(2, 0, "x"), "already seen rim"},
        {"rim out of order", bytes(1, char(dg_rim)) + rim_datagram(9, 0, "x"), "out-of-order rim"},
        {"rdd item already taken", bytes(1, char(dg_rdd)) + words({rdd_data | 2}, "x"),
         "rdd: DUP"},
        {"rdd item past a gap", bytes(1, char(dg_rdd)) + words({rdd_data | 9}, "x"), "rdd: LOSS"},
    };
    constexpr uint64_t seconds = 10, per_second = 100;
    uint64_t epoch = 4000000000000ull; // far ahead of other tests: the limits are the process's
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        epoch += 1000000;
        test_clock clk{epoch};
        end b(0x05010001);
        b.p.rim.last_rx = 3;
        b.p.rdd.rx_next = 4;
        log_capture logs;
        for (uint64_t i = 0; i < seconds * per_second; ++i) {
            b.take(row.datagram, clk.now_ms());
            clk.advance(1000 / per_second);
        }
        clk.advance(1000);
        b.take(row.datagram, clk.now_ms()); // reports what the last second held back
        const line_count c = logs.count(row.line);
        EXPECT_GE(c.written, seconds);
        EXPECT_LE(c.written, 4 * (seconds + 1));
        EXPECT_EQ(c.written + c.held, seconds * per_second + 1);
        EXPECT_TRUE(b.texts.empty());
        EXPECT_TRUE(b.items.empty());
    }
}

TEST(reliable, a_gap_is_answered_by_a_nack_that_sends_everything_again) {
    test_clock clk;
    end a(0x05010002), b(0x05010001);
    for (const char* s : {"1", "2", "3"})
        ASSERT_TRUE(rdd_enqueue(a.p, s));
    a.tick(clk.now_ms());
    ASSERT_EQ(a.sent.size(), 3u);
    // The first is lost; the other two reach b, which wants 1 and owes a NACK.
    b.take(a.sent[1], clk.now_ms());
    b.take(a.sent[2], clk.now_ms());
    a.sent.clear();
    EXPECT_TRUE(b.items.empty());
    b.tick(clk.now_ms());
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0], bytes(1, char(dg_rdd)) + words({rdd_nack | 1}));
    // Right after the NACK every item goes again, without waiting for the resend time.
    a.take(b.sent[0], clk.now_ms());
    a.tick(clk.now_ms());
    ASSERT_EQ(a.sent.size(), 3u);
    for (const bytes& d : a.sent)
        b.take(d, clk.now_ms());
    EXPECT_EQ(b.items, (std::vector<bytes>{"1", "2", "3"}));
}

TEST(reliable, rdd_sends_owed_words_first_and_stops_when_the_limiter_refuses) {
    test_clock clk;
    end a(0x05010002);
    a.p.rdd.rx_next = 9;
    a.p.rdd.ack_owed = true;
    ASSERT_TRUE(rdd_enqueue(a.p, "abc"));
    ASSERT_TRUE(rdd_enqueue(a.p, "de"));
    a.admit = false;
    a.tick(clk.now_ms());
    EXPECT_TRUE(a.sent.empty());
    EXPECT_EQ(a.admitted, (std::vector<size_t>{3 + 4 + 8})); // stopped at the first refusal
    a.admit = true;
    a.admitted.clear();
    a.tick(clk.now_ms());
    ASSERT_EQ(a.sent.size(), 2u);
    EXPECT_EQ(a.sent[0], bytes(1, char(dg_rdd)) + words({rdd_ack | 9, rdd_data_areq | 1}, "abc"));
    EXPECT_EQ(a.sent[1], bytes(1, char(dg_rdd)) + words({rdd_data_areq | 2}, "de"));
    EXPECT_EQ(a.admitted, (std::vector<size_t>{3 + 4 + 8, 2 + 4}));
    // Nothing again before the resend time.
    a.sent.clear();
    clk.advance(reliable_resend_ms - 1);
    a.tick(clk.now_ms());
    EXPECT_TRUE(a.sent.empty());
    clk.advance(1);
    a.tick(clk.now_ms());
    EXPECT_EQ(a.sent.size(), 2u);
}

TEST(reliable, queues_are_capped) {
    test_clock clk;
    log_capture logs;
    end a(0x05010002);
    EXPECT_FALSE(rim_enqueue(a.p, pattern_text(rim_max_text + 1), clk.now_ms(), a));
    EXPECT_TRUE(a.p.rim.queue.empty());
    size_t queued = 0;
    while (rim_enqueue(a.p, pattern_text(rim_max_text), clk.now_ms(), a))
        queued += rim_max_text / rim_piece_bytes;
    EXPECT_EQ(a.p.rim.queue.size(), queued);
    EXPECT_LE(a.p.rim.queue.size(), rim_max_queued);
    EXPECT_GT(queued, 0u);
    EXPECT_FALSE(rdd_enqueue(a.p, bytes(rdd_max_item + 1, 'x')));
    for (size_t i = 0; i < rdd_max_queued; ++i)
        ASSERT_TRUE(rdd_enqueue(a.p, "x"));
    EXPECT_FALSE(rdd_enqueue(a.p, "x"));
    EXPECT_EQ(a.p.rdd.queue.size(), rdd_max_queued);
    EXPECT_GE(logs.count("refused").written, 3u);
}

TEST(reliable, a_peer_that_leaves_takes_its_queues_with_a_log_line) {
    test_clock clk;
    log_capture logs;
    end a(0x05010002);
    ASSERT_TRUE(rim_enqueue(a.p, pattern_text(3000), clk.now_ms(), a));
    ASSERT_TRUE(rdd_enqueue(a.p, "bits"));
    a.p.rim.last_rx = 4;
    a.p.rdd.rx_next = 6;
    reliable_reset(a.p);
    EXPECT_EQ(logs.count("5.1.0.2 left: 3 rim pieces and 1 rdd items for it dropped").written, 1u);
    EXPECT_FALSE(reliable_pending(a.p));
    // Both channels start again from their first numbers.
    EXPECT_EQ(a.p.rim.next_seq, 1u);
    EXPECT_EQ(a.p.rim.last_rx, 0u);
    EXPECT_EQ(a.p.rdd.send_base, 1u);
    EXPECT_EQ(a.p.rdd.rx_next, 1u);
}

} // namespace
} // namespace tv::test
