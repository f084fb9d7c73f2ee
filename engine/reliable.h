// Reliable peer messages: rim (chat texts delivered once and in order) and rdd (opaque data items
// delivered once and in order), both carried in protected peer datagrams.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <deque>
#include <string_view>

namespace tv {

class peer;

// Sizes and timings.
constexpr size_t rim_piece_bytes = 1024;       // text bytes per rim (continuations add one byte)
constexpr uint64_t reliable_resend_ms = 250;   // the shortest wait before a repeat
constexpr size_t rim_max_queued = 256;         // rim pieces waiting for acknowledgement per peer
constexpr size_t rim_max_text = 64 * 1024;     // a longer chat text is refused
constexpr size_t chat_max_text = 16 * 1024;    // a longer unreliable chat datagram is refused
constexpr size_t rdd_max_queued = 256;         // rdd items waiting for acknowledgement per peer
constexpr size_t rdd_max_item = 16 * 1024;     // a larger rdd item is refused
constexpr uint32_t rdd_seq_mask = 0x1FFFFFFFu; // sequence numbers run in 29 bits
// Each repeat that nothing answered doubles the wait before the next one, up to this; the
// acknowledgement of a piece or item that went once brings it back to the channel's retransmission
// time (reliable_rtt).
constexpr uint64_t reliable_resend_max_ms = 4000;

// A channel's measured round trip: smoothed time and mean deviation from the acknowledgements of
// pieces or items that went once (a repeated one's acknowledgement may answer either copy, so it
// is never measured). The first wait before a repeat follows it, so that a peer whose loop answers
// late is not sent everything twice, yet a lost piece on a quick path goes again soon.
struct reliable_rtt {
    // In microseconds, so that the 1/8 and 1/4 steps keep small changes.
    uint64_t srtt_us = 0, rttvar_us = 0;
    bool measured = false;
    // Takes one round trip in milliseconds.
    void sample(uint64_t rtt_ms);
    // The wait before the first repeat: srtt + 4 * rttvar, within reliable_resend_ms and
    // reliable_resend_max_ms; reliable_resend_ms before the first sample.
    uint64_t rto_ms() const;
};

// Control words of an rdd datagram: kind in the top 3 bits, sequence number below.
enum : uint32_t {
    rdd_data = 0x00000000u,
    rdd_data_areq = 0x20000000u,
    rdd_ack = 0x40000000u,
    rdd_nack = 0x60000000u,
};

// One peer's rim channel. Loop 0 only (the packet thread never reads it).
struct rim_state {
    struct piece {
        uint32_t seq;
        bytes text;
        uint64_t first_sent = 0;
        uint32_t sends = 0; // only a piece that went once is measured
    };
    uint32_t next_seq = 1; // given to the next piece queued
    uint32_t last_rx = 0;  // last sequence number delivered from the peer
    uint64_t last_send = 0;
    uint64_t resend_ms = reliable_resend_ms; // doubles per unanswered repeat; see reliable_rtt
    reliable_rtt rtt;
    bool due = false; // send at the next pump (an acknowledgement is owed, or new pieces wait)
    std::deque<piece> queue;
};

// One peer's rdd channel. Loop 0 only.
struct rdd_state {
    struct item {
        bytes data;
        uint64_t last_sent = 0;
        bool sent = false; // cleared by a NACK: goes again at the next send
        uint64_t first_sent = 0;
        uint32_t sends = 0; // only an item that went once is measured
    };
    uint32_t send_base = 1;                  // sequence number of queue.front()
    uint32_t rx_next = 1;                    // sequence number expected next from the peer
    uint64_t resend_ms = reliable_resend_ms; // doubles per unanswered repeat; see reliable_rtt
    reliable_rtt rtt;
    bool ack_owed = false, nack_owed = false;
    std::deque<item> queue;
};

// What the channels need from the engine. Loop 0.
class reliable_host {
public:
    virtual ~reliable_host() = default;
    // One datagram to the peer, type byte first.
    virtual void rel_send(peer& p, bytes payload) = 0;
    // Whether the peer's transmit limiter lets len bytes go now.
    virtual bool rel_admit(peer& p, size_t len, uint64_t now_ms) = 0;
    // A chat text (one rim piece) of the peer, in order, once.
    virtual void rel_rim_text(peer& p, std::string_view text) = 0;
    // An rdd item of the peer, in order, once.
    virtual void rel_rdd_item(peer& p, std::string_view item) = 0;
};

// Queues a chat text as rim pieces of at most rim_piece_bytes, cut between UTF-8 characters, and
// pumps; false (with a log line) when the text or the queue is too large. The caller checked that
// the peer takes rims.
bool rim_enqueue(peer& p, std::string_view text, uint64_t now_ms, reliable_host& h);
// Sends what is due: an acknowledgement, or every unacknowledged piece once the resend time has
// passed. A repeat that no acknowledgement answered doubles the resend time (up to
// reliable_resend_max_ms): a peer whose loop is busy, or gone quiet, is not sent the same pieces
// four times a second. The acknowledgement of a piece that went once measures the round trip and
// sets the resend time to the retransmission time; one of repeated pieces only keeps the doubled
// time, until a piece that went once is answered.
void rim_pump(peer& p, uint64_t now_ms, reliable_host& h);
// A rim datagram's body (after the type byte). Throws parser::err when malformed.
void rim_receive(peer& p, std::string_view body, uint64_t now_ms, reliable_host& h);

// Queues an rdd item; false (with a log line) when it or the queue is too large.
bool rdd_enqueue(peer& p, std::string_view item);
// The tick's sender: acknowledgements owed, then the items whose resend time has passed, as far as
// the rate limiter admits them. Repeats double the resend time as for rims; a NACK sends every
// item at once.
void rdd_send(peer& p, uint64_t now_ms, reliable_host& h);
// An rdd datagram's body (after the type byte). Malformed trailing bytes are ignored.
// Acknowledgements measure the round trip as for rims.
void rdd_receive(peer& p, std::string_view body, uint64_t now_ms, reliable_host& h);

// A round trip measured outside the channels (the key exchange's): taken as the first sample by a
// channel that has none yet, whose wait before a repeat then follows it (never shortened).
void reliable_seed_rtt(peer& p, uint64_t rtt_ms);

// Both channels back to their start: what was queued for the peer is dropped with a log line.
void reliable_reset(peer& p);
// The server paired the peer with us anew while its record stayed: the other end counts from the
// start with the new association (its record may be new, and a kept one starts over too), so both
// channels' numbers start again here. What waits for an acknowledgement is kept in order,
// numbered from 1 and sent again under the new association. Datagrams of the channels written or
// opened under the old one must not meet the new numbers (datagram_path fences them by
// peer::pairing).
void reliable_restart(peer& p);
// Whether anything waits to be sent or acknowledged.
bool reliable_pending(const peer& p);

} // namespace tv
