// Reliable peer messages: rim pieces with cumulative acknowledgements, rdd items with ACK and NACK
// words; both repeat what is unacknowledged and drop what arrives out of order.
#include "engine/reliable.h"

#include "engine/datagram.h"
#include "engine/peer.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/log_throttle.h"
#include "foundation/text.h"
#include "foundation/utf8.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tv {

namespace {

// The lines of what a peer sends out of turn, one limit per kind for the process: two ends that
// disagree on their numbers would repeat and refuse every resend time, for ever.
constexpr uint32_t refusal_lines_per_s = 4;
log_throttle g_log_rim_seen{refusal_lines_per_s}, g_log_rim_order{refusal_lines_per_s},
    g_log_rdd_dup{refusal_lines_per_s}, g_log_rdd_loss{refusal_lines_per_s};

// fmt takes the number expected and the number received.
void refusal_log(log_throttle& t, const char* fmt, uint32_t want, uint32_t got) {
    auto v = t.allow(clock_ms());
    if (!v)
        return;
    log_printf(fmt, int(want), int(got));
    log_held("p2p: ", v.held);
}

void send_rim(peer& p, uint32_t seq, std::string_view text, reliable_host& h) {
    bytes d(1, char(dg_rim));
    put_u32(d, seq);
    put_u32(d, p.rim.last_rx);
    put_blob(d, text);
    h.rel_send(p, std::move(d));
}

const char* kind_name(uint32_t kind) { return kind == rdd_nack ? "NACK" : "ACK"; }

// A repeat went unanswered for a whole resend time: wait twice as long before the next one.
void back_off(uint64_t& resend_ms) { resend_ms = std::min(2 * resend_ms, reliable_resend_max_ms); }

// The acknowledgement of pieces or items, one of which went once (sent_ms): the round trip is
// measured and the wait before a repeat is the retransmission time again. When every acknowledged
// one was repeated, the doubled wait stays: a late acknowledgement would otherwise bring the wait
// back below the round trip, and everything would go twice without ever being measured.
void acknowledged(reliable_rtt& rtt, uint64_t& resend_ms, std::optional<uint64_t> sent_ms,
                  uint64_t now_ms) {
    if (!sent_ms)
        return;
    rtt.sample(now_ms > *sent_ms ? now_ms - *sent_ms : 0);
    resend_ms = rtt.rto_ms();
}

} // namespace

// ---- round trip ----

void reliable_rtt::sample(uint64_t rtt_ms) {
    const uint64_t r = rtt_ms * 1000;
    if (!measured) {
        srtt_us = r;
        rttvar_us = r / 2;
        measured = true;
        return;
    }
    const uint64_t dev = srtt_us > r ? srtt_us - r : r - srtt_us;
    rttvar_us = (3 * rttvar_us + dev) / 4;
    srtt_us = (7 * srtt_us + r) / 8;
}

uint64_t reliable_rtt::rto_ms() const {
    if (!measured)
        return reliable_resend_ms;
    const uint64_t ms = (srtt_us + 4 * rttvar_us + 999) / 1000;
    return std::clamp(ms, reliable_resend_ms, reliable_resend_max_ms);
}

// ---- rim ----

bool rim_enqueue(peer& p, std::string_view text, uint64_t now_ms, reliable_host& h) {
    // Each piece is shown as a line of its own at the receiver, so a cut never splits a UTF-8
    // character (bytes that are not UTF-8 are cut at the piece size).
    std::vector<std::string_view> cuts;
    if (text.size() <= rim_max_text)
        for (size_t at = 0; at < text.size();) {
            const size_t n = utf8_cut(text.substr(at), rim_piece_bytes);
            cuts.push_back(text.substr(at, n));
            at += n;
        }
    if (text.size() > rim_max_text || p.rim.queue.size() + cuts.size() > rim_max_queued) {
        log_printf("rim: %u bytes for %s refused (%u pieces queued)\n", unsigned(text.size()),
                   ip_to_str(p.id).c_str(), unsigned(p.rim.queue.size()));
        return false;
    }
    for (size_t i = 0; i < cuts.size(); ++i) {
        bytes piece;
        if (i > 0)
            piece.push_back('\x02'); // joins the previous piece at the receiver
        piece.append(cuts[i]);
        uint32_t seq = p.rim.next_seq++;
        log_printf("enqueueing rim.%d\n", int(seq));
        p.rim.queue.push_back({seq, std::move(piece)});
    }
    p.rim.due = true;
    rim_pump(p, now_ms, h);
    return true;
}

void rim_pump(peer& p, uint64_t now_ms, reliable_host& h) {
    rim_state& s = p.rim;
    if (s.queue.empty()) {
        if (s.due) {
            send_rim(p, 0, {}, h);
            s.last_send = now_ms;
            s.due = false;
        }
        return;
    }
    if (!s.due && now_ms <= s.last_send + s.resend_ms)
        return;
    const bool repeat = !s.due; // only the resend time sends them: nothing answered the last ones
    for (auto& piece : s.queue) {
        if (piece.sends++ == 0)
            piece.first_sent = now_ms;
        send_rim(p, piece.seq, piece.text, h);
    }
    s.last_send = now_ms;
    s.due = false;
    if (repeat)
        back_off(s.resend_ms);
}

void rim_receive(peer& p, std::string_view body, uint64_t now_ms, reliable_host& h) {
    rim_state& s = p.rim;
    log_printf("parsing rim ..\n");
    msg_reader r(body);
    const uint32_t seq = get_u32(r);
    const uint32_t ack = get_u32(r);
    const uint32_t len = get_count(r);
    if (len != r.remaining())
        throw parser::err{};
    std::string_view text = body.substr(body.size() - len);
    log_printf("got rim.%d.%d, %d bytes\n", int(seq), int(ack), int(len));
    if (ack != 0) {
        std::optional<uint64_t> once; // when the newest acknowledged piece that went once went
        while (!s.queue.empty() && s.queue.front().seq <= ack) {
            log_printf("rim %d is acknowledged\n", int(s.queue.front().seq));
            if (s.queue.front().sends == 1)
                once = s.queue.front().first_sent;
            s.queue.pop_front();
        }
        acknowledged(s.rtt, s.resend_ms, once, now_ms);
    }
    if (seq == 0)
        return;
    if (seq <= s.last_rx) {
        refusal_log(g_log_rim_seen, "already seen rim %d/%d\n", s.last_rx, seq);
        s.due = true;
        return;
    }
    if (seq > s.last_rx + 1) {
        refusal_log(g_log_rim_order, "out-of-order rim %d/%d\n", s.last_rx, seq);
        return;
    }
    s.last_rx = seq;
    s.due = true;
    rim_pump(p, now_ms, h);
    h.rel_rim_text(p, text);
}

// ---- rdd ----

bool rdd_enqueue(peer& p, std::string_view item) {
    rdd_state& s = p.rdd;
    if (item.size() > rdd_max_item || s.queue.size() >= rdd_max_queued ||
        s.send_base + s.queue.size() >= rdd_seq_mask) {
        log_printf("rdd: %u bytes for %s refused (%u items queued)\n", unsigned(item.size()),
                   ip_to_str(p.id).c_str(), unsigned(s.queue.size()));
        return false;
    }
    s.queue.push_back({bytes(item), 0, false});
    return true;
}

void rdd_send(peer& p, uint64_t now_ms, reliable_host& h) {
    rdd_state& s = p.rdd;
    auto owed_word = [&]() -> std::optional<uint32_t> {
        if (s.nack_owed)
            return rdd_nack | (s.rx_next & rdd_seq_mask);
        if (s.ack_owed)
            return rdd_ack | (s.rx_next & rdd_seq_mask);
        return std::nullopt;
    };
    // An owed word alone, when no item carries it.
    auto send_owed = [&] {
        auto w = owed_word();
        if (!w)
            return;
        bytes d(1, char(dg_rdd));
        put_u32(d, *w);
        if (!h.rel_admit(p, d.size(), now_ms))
            return; // tried again at the next tick
        h.rel_send(p, std::move(d));
        s.ack_owed = s.nack_owed = false;
    };
    if (s.queue.empty()) {
        send_owed();
        return;
    }
    bool repeated = false, refused = false;
    for (size_t i = 0; i < s.queue.size(); ++i) {
        auto& it = s.queue[i];
        if (it.sent && now_ms < it.last_sent + s.resend_ms)
            continue;
        auto w = owed_word();
        if (!h.rel_admit(p, it.data.size() + 4 + (w ? 8 : 0), now_ms)) {
            refused = true;
            break;
        }
        repeated |= it.sent;
        if (it.sends++ == 0)
            it.first_sent = now_ms;
        bytes d(1, char(dg_rdd));
        if (w)
            put_u32(d, *w);
        put_u32(d, rdd_data_areq | ((s.send_base + uint32_t(i)) & rdd_seq_mask));
        d += it.data;
        h.rel_send(p, std::move(d));
        it.sent = true;
        it.last_sent = now_ms;
        s.ack_owed = s.nack_owed = false;
    }
    if (repeated)
        back_off(s.resend_ms);
    // Own items waiting for their resend time must not hold back the peer's acknowledgement: it
    // would wait for the next repeat here while the peer repeats its item too.
    if (!refused)
        send_owed();
}

void rdd_receive(peer& p, std::string_view body, uint64_t now_ms, reliable_host& h) {
    rdd_state& s = p.rdd;
    log_printf("rdd: received %d bytes\n", int(body.size()));
    size_t at = 0;
    while (body.size() - at >= 4) {
        const uint32_t word = load_be32(body.data() + at);
        at += 4;
        const uint32_t kind = word & ~rdd_seq_mask, seq = word & rdd_seq_mask;
        if (kind == rdd_ack || kind == rdd_nack) {
            log_printf("rdd: %s seq=%d\n", kind_name(kind), int(seq));
            std::optional<uint64_t> once; // when the newest acknowledged item that went once went
            // What the peer acknowledges are our items; a word we owe it for its own items still
            // goes out (dropping it here left the peer repeating an item that had arrived).
            while (s.send_base < seq && !s.queue.empty()) {
                if (s.queue.front().sends == 1)
                    once = s.queue.front().first_sent;
                s.queue.pop_front();
                log_printf("rdd: acked %d\n", int(s.send_base));
                ++s.send_base;
            }
            acknowledged(s.rtt, s.resend_ms, once, now_ms);
            if (kind == rdd_nack) {
                for (auto& it : s.queue)
                    it.sent = false;
                log_printf("rdd: rescheduled %d packets for retransmission\n", int(s.queue.size()));
            }
            continue;
        }
        if (kind != rdd_data && kind != rdd_data_areq)
            continue;
        log_printf("rdd: DATA%s seq=%d, rx_next=%d\n", kind == rdd_data_areq ? ".AREQ" : "",
                   int(seq), int(s.rx_next));
        if (kind == rdd_data_areq)
            s.ack_owed = true;
        std::string_view item = body.substr(at);
        if (seq == s.rx_next) {
            ++s.rx_next;
            log_printf("rdd: received %d bytes of data\n", int(item.size()));
            h.rel_rdd_item(p, item);
        } else if (seq < s.rx_next) {
            refusal_log(g_log_rdd_dup, "rdd: DUP  - want %d, got %d\n", s.rx_next, seq);
        } else {
            refusal_log(g_log_rdd_loss, "rdd: LOSS - want %d, got %d\n", s.rx_next, seq);
            s.nack_owed = true;
        }
        return;
    }
}

// ---- both ----

void reliable_seed_rtt(peer& p, uint64_t rtt_ms) {
    auto seed = [rtt_ms](reliable_rtt& rtt, uint64_t& resend_ms) {
        if (rtt.measured)
            return;
        rtt.sample(rtt_ms);
        resend_ms = std::max(resend_ms, rtt.rto_ms());
    };
    seed(p.rim.rtt, p.rim.resend_ms);
    seed(p.rdd.rtt, p.rdd.resend_ms);
}

void reliable_reset(peer& p) {
    if (!p.rim.queue.empty() || !p.rdd.queue.empty())
        log_printf("p2p: %s left: %u rim pieces and %u rdd items for it dropped\n",
                   ip_to_str(p.id).c_str(), unsigned(p.rim.queue.size()),
                   unsigned(p.rdd.queue.size()));
    p.rim = rim_state{};
    p.rdd = rdd_state{};
}

void reliable_restart(peer& p) {
    rim_state rim;
    for (auto& piece : p.rim.queue)
        rim.queue.push_back({rim.next_seq++, std::move(piece.text)});
    rim.due = !rim.queue.empty();
    rdd_state rdd;
    for (auto& item : p.rdd.queue)
        rdd.queue.push_back({std::move(item.data)});
    if (!rim.queue.empty() || !rdd.queue.empty())
        log_printf("p2p: %s paired anew: %u rim pieces and %u rdd items for it go again, "
                   "numbered from 1\n",
                   ip_to_str(p.id).c_str(), unsigned(rim.queue.size()), unsigned(rdd.queue.size()));
    p.rim = std::move(rim);
    p.rdd = std::move(rdd);
}

bool reliable_pending(const peer& p) {
    return !p.rim.queue.empty() || !p.rdd.queue.empty() || p.rim.due || p.rdd.ack_owed ||
           p.rdd.nack_owed;
}

} // namespace tv
