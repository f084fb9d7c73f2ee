// The peer key exchange: a signed Diffie-Hellman exchange inside the tunnel that replaces the
// server-issued keys of a peer by keys only the two peers know.
#pragma once

#include "engine/peer.h"
#include "engine/tap_lock.h"
#include "foundation/bytes.h"
#include "transport/rsa.h"
#include "transport/sa.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tv {

// Resend interval of I1 and I3, ms. An I1 that comes before the responder has the server's record
// of the tunnel is kept by the datagram path until the record arrives, so it need not be repeated
// sooner.
constexpr uint64_t pke_resend_ms = 1000;
// A responder signs at most one new R2 per peer in this time, ms (repeats are answered from the
// stored R2): signing costs a private-key operation that any peer could otherwise ask for at will.
constexpr uint64_t pke_sign_interval_ms = 1000;

// What the exchange needs from the engine. Implemented by the session (and by test fixtures).
// Called on loop 0 with the tap lock free unless said otherwise.
class pke_host {
public:
    virtual ~pke_host() = default;
    // The peer record with this id, or null: looked up again after calls that could have changed
    // the tables (a key request writes to the server link, whose failure is handled at once).
    virtual peer* pke_find_peer(uint32_t peer_id) = 0;
    // Queues a datagram (payload from its type byte on) for the packet thread. Control datagrams
    // are never compressed and always go under the primary association.
    virtual void pke_queue(peer& p, bytes payload, bool control) = 0;
    // The peer's public key from the key cache, or null.
    virtual const rsa_public_key* pke_peer_key(uint32_t peer_id) = 0;
    // Asks the server for the peer's public key.
    virtual void pke_request_key(uint32_t peer_id) = 0;
    // Signs a 20-byte digest with the own RSA key (PKCS #1 type 1, no algorithm identifier).
    virtual bool pke_sign(std::string_view digest, bytes& sig) = 0;
    virtual const dh_group& pke_group() = 0;
    // Recomputes the peer's encryption and negotiated bits (tap lock held).
    virtual void pke_refresh(peer& p) = 0;
    // Announces the own peer bits to the peer.
    virtual void pke_send_bits(peer& p) = 0;
    // The tap lock, held only to install what the exchange's crypto gave (the packet thread reads
    // the associations, the send switch and the deadline).
    virtual tap_lock& pke_table_lock() = 0;
    // Runs work (the exchange's Diffie-Hellman, on copies only), then done on loop 0. Here both
    // at once; the tunnels run work on a thread of their own, so that loop 0 answers the other
    // peers' datagrams and acknowledgements meanwhile instead of after a queue of exponentiations.
    // Returns a ticket for pke_hurry (0 when the job is done already). ahead: the responder's
    // keys for the I3 to come, which go before the initiators' keys: an initiator waits for its
    // own without repeating anything, while an I3 that finds its keys not done is repeated every
    // second until they are.
    virtual uint64_t pke_compute(std::function<void()> work, std::function<void()> done,
                                 bool /*ahead*/) {
        work();
        done();
        return 0;
    }
    // A job handed to pke_compute is now awaited by a peer that repeats its message until it is
    // answered: run it before the jobs computed ahead of need.
    virtual void pke_hurry(uint64_t /*ticket*/) {}
};

// The exchange for every peer of one session; state lives in the peer records. Loop 0 only, with
// the tap lock free: signing, verifying and the Diffie-Hellman run unlocked.
// The initiator is the side whose primary local SPI is the greater. A signature that fails its
// check only drops that message (and asks for the peer's key again once): a peer cannot take the
// session offline by sending garbage. The keys are computed through pke_compute: the initiator's
// for a checked R2, the responder's for the I1 it answers (its I3, once checked, takes them up,
// and has them computed next if they are still queued: the initiator repeats its I3 meanwhile);
// while the keys a checked message waits for are computed, further key-exchange messages of the
// peer are dropped (its side repeats them), and a result whose exchange ended or restarted
// meanwhile is dropped.
class pke {
public:
    explicit pke(pke_host& host) : m_host(host) {}

    // Starts the exchange with an activated peer, or leaves one under way for the same SPIs. The
    // key request it may make writes to the server link, whose failure is handled at once: the
    // caller looks the peer up again afterwards.
    void start(peer& p);
    // A received p2pke body (after the type byte).
    void receive(peer& p, std::string_view body);
    // The packet path opened a datagram of the peer with the key-exchange association.
    void complete(peer& p);
    // Slow-tick resend: I1 at step 1 (not while an R2 waits for the peer's key or its keys are
    // being computed: another I1 would only draw the same R2 again), I3 at step 2
    // (over a TCP tunnel too: a responder that got it before the server gave it this end's public
    // key may have dropped it).
    void resend(peer& p, uint64_t now_ms);
    // Tap lock free: an end holding a message that came before the peer's public key (the
    // responder's I3, the initiator's R2) takes it up once the key is there, and asks for the key
    // again while it is not.
    void retry_early(peer& p);
    // Forgets the exchange (tap lock held): both digests, the signature, step and deadline.
    static void clear(peer& p);

    void recv_i2(peer& p, std::string_view body);
    void recv_rx(peer& p, std::string_view body);

private:
    using job = kx_job;
    // Hands the keys of a checked R2 (initiator) or I3 (responder) to pke_compute; the record
    // waits for them (pke_job). A job computed ahead (the responder's, at I1) is the record's
    // only from the I3 that claims it.
    void compute(peer& p, std::shared_ptr<job> j, bool ahead = false);
    // The responder's job computed ahead for this I3's values, made the record's; false when
    // there is none for them (the I3 is then computed on its own).
    bool claim_ahead(peer& p, const sa_exchange& v, bytes& digest);
    void finish_r2(job& j);
    void finish_i3(job& j);
    // The record whose running job j is, marked free again; null (logged) when it went.
    peer* job_peer(const job& j);
    // Whether keys are being computed for the peer (its message is then dropped, logged).
    bool computing(const peer& p);

    void send_i1(peer& p);
    void send_i3(peer& p);
    void send_r2(peer& p);
    void send_r4(peer& p);
    // This end's part of the exchange was answered: the delay since pke_rtt_from seeds the peer's
    // reliable channels. It runs through the peer's loop as their acknowledgements will (with its
    // signature and Diffie-Hellman besides), so a peer busy with many exchanges at once is not sent
    // its first reliable items twice. Measured from the first copy: the answer to a repeat would
    // look quicker than the path is, and a first wait too long costs less than one too short.
    void answered(peer& p);
    bool check_sig(peer& p, const bytes& digest, const bytes& sig);
    // The peer with this id if xsa is still its exchange association in the same role (and, for
    // the initiator, still waiting for R2); null (logged) when the record or the exchange went.
    peer* same_exchange(uint32_t peer_id, const sa* xsa, uint8_t role);

    pke_host& m_host;
    uint64_t m_jobs = 0; // jobs handed out
};

// SHA-0 over the concatenation of the parts (the exchange's signed digests).
bytes pke_hash(std::initializer_list<std::string_view> parts);

} // namespace tv
