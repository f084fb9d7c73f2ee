// The peer key exchange: I1 (Ni, Gi), R2 (Nr, Gr, signature), I3 (Ni, Gi, signature), R4 (empty).
#include "engine/pke.h"

#include "engine/datagram.h"
#include "foundation/log_throttle.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "transport/crypto.h"

namespace tv {

namespace {

const char* dotted(const peer& p, bytes& buf) {
    buf = ip_to_str(p.id);
    return buf.c_str();
}

// The lines a peer's key-exchange datagrams cause, one limit per kind for the process: a peer may
// send the same message again and again (each datagram is new to the replay window), and the
// lines of a real exchange with several peers at once still fit.
constexpr uint32_t kx_lines_per_s = 4;
log_throttle g_log_inactive{kx_lines_per_s}, g_log_recv_i2{kx_lines_per_s},
    g_log_recv_rx{kx_lines_per_s}, g_log_i1{kx_lines_per_s}, g_log_i1_dupe{kx_lines_per_s},
    g_log_i1_soon{kx_lines_per_s}, g_log_i3{kx_lines_per_s}, g_log_i3_dupe{kx_lines_per_s},
    g_log_key_query{kx_lines_per_s}, g_log_bad_sig{kx_lines_per_s}, g_log_send_r2{kx_lines_per_s},
    g_log_send_r4{kx_lines_per_s}, g_log_malformed{kx_lines_per_s}, g_log_early{kx_lines_per_s},
    g_log_computing{kx_lines_per_s};

// fmt takes the peer's dotted address.
void kx_log(log_throttle& t, const char* fmt, const peer& p) {
    auto v = t.allow(clock_ms());
    if (!v)
        return;
    log_printf(fmt, ip_to_str(p.id).c_str());
    log_held("pke: ", v.held);
}

// Reads a count-prefixed byte string.
bytes read_counted(msg_reader& r) {
    uint32_t n = get_count(r);
    return bytes(r.take(n));
}

} // namespace

// What the exchange's Diffie-Hellman needs, copied, and what it gives. Made on loop 0, filled by
// pke_host::pke_compute's work (any thread), read on loop 0 again.
struct kx_job {
    uint64_t number = 0;
    uint32_t peer_id = 0;
    const sa* xsa = nullptr; // compared, never followed off loop 0
    const dh_params* group = nullptr;
    bignum x;
    bool initiator = false;
    sa_exchange v;
    bytes digest; // the I3's (responder)
    // Computed ahead at I1 (the responder's); claimed by the I3 that came for it.
    bool ahead = false, claimed = false;
    uint64_t ticket = 0; // pke_compute's, for pke_hurry
    // The result, and whether it is there (read on loop 0 only).
    bool ok = false, done = false;
    bytes keymat;
};

bytes pke_hash(std::initializer_list<std::string_view> parts) {
    auto ctx = sha0_desc->new_context();
    for (auto part : parts)
        ctx->update(part);
    bytes out(20, '\0');
    ctx->final(reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

void pke::clear(peer& p) {
    p.pke_step = 0;
    p.pke_deadline = 0;
    p.pke_own_sig.clear();
    p.kx_digest1.clear();
    p.kx_digest2.clear();
    p.pke_last_sign = 0;
    p.pke_key_asked = false;
    p.pke_early.clear();
    p.pke_send = false;
    p.pke_rtt_from = 0;
    p.pke_job = 0;
    p.pke_ahead.reset();
}

void pke::answered(peer& p) {
    if (p.pke_rtt_from == 0)
        return;
    const uint64_t now = clock_ms();
    reliable_seed_rtt(p, now > p.pke_rtt_from ? now - p.pke_rtt_from : 0);
    p.pke_rtt_from = 0;
}

void pke::start(peer& p) {
    bytes id;
    log_printf("pke: %s, starting ..\n", dotted(p, id));
    if (p.state < ps_direct)
        log_printf("the_session.assert %d\n", 140);
    if (p.pke_sa) {
        if (p.primary_sa && p.pke_sa->local_spi() == p.primary_sa->local_spi() &&
            p.pke_sa->remote_spi() == p.primary_sa->remote_spi()) {
            log_printf("pke: %s, already in progress ?\n", id.c_str());
            return;
        }
        log_printf("pke: %s, purging stale sa ..\n", id.c_str());
        tap_lock::guard lock(m_host.pke_table_lock());
        p.pke_sa.reset();
        clear(p);
    }
    if (!p.primary_sa) {
        log_printf("pke: %s, no primary sa ?\n", id.c_str());
        return;
    }
    if (!m_host.pke_peer_key(p.id)) {
        log_printf("pke: %s, querying public key ..\n", id.c_str());
        const uint32_t peer_id = p.id;
        m_host.pke_request_key(peer_id);
        // The request writes to the server link, whose failure is handled at once: the peer may
        // have lost its tunnel, or its record, meanwhile.
        peer* q = m_host.pke_find_peer(peer_id);
        if (q != &p || !p.primary_sa) {
            log_printf("pke: %s, tunnel gone meanwhile\n", id.c_str());
            return;
        }
    }
    bool initiator = p.primary_sa->local_spi() > p.primary_sa->remote_spi();
    {
        tap_lock::guard lock(m_host.pke_table_lock());
        clear(p);
        p.pke_role = initiator ? 1 : 0;
        p.pke_sa = m_host.pke_group().new_sa(initiator);
        p.pke_sa->set_local_spi(p.primary_sa->local_spi());
        p.pke_sa->set_remote_spi(p.primary_sa->remote_spi());
        p.pke_sa->set_auth_only(p.primary_sa->auth_only());
        p.pke_sa->set_spi_word(p.primary_sa->spi_word());
    }
    if (initiator) {
        log_printf("pke: %s, as initiator\n", id.c_str());
        send_i1(p);
    } else {
        log_printf("pke: %s, as responder\n", id.c_str());
    }
}

void pke::send_i1(peer& p) {
    bytes id;
    log_printf("pke: %s, send i1\n", dotted(p, id));
    bytes m(1, char(dg_p2pke));
    put_blob(m, p.pke_sa->ni);
    put_bignum(m, p.pke_sa->gi);
    m_host.pke_queue(p, std::move(m), true);
    tap_lock::guard lock(m_host.pke_table_lock()); // the packet thread reads the deadline
    p.pke_step = 1;
    p.pke_deadline = clock_ms() + pke_resend_ms;
}

void pke::send_i3(peer& p) {
    bytes id;
    log_printf("pke: %s, send i3\n", dotted(p, id));
    bytes m(1, char(dg_p2pke));
    put_blob(m, p.pke_sa->ni);
    put_bignum(m, p.pke_sa->gi);
    put_blob(m, p.pke_own_sig);
    m_host.pke_queue(p, std::move(m), true);
    if (p.pke_step != 2)
        p.pke_rtt_from = clock_ms();
    tap_lock::guard lock(m_host.pke_table_lock()); // the packet thread reads the deadline
    p.pke_step = 2;
    p.pke_deadline = clock_ms() + pke_resend_ms;
}

void pke::send_r2(peer& p) {
    kx_log(g_log_send_r2, "pke: %s, send r2\n", p);
    bytes m(1, char(dg_p2pke));
    put_blob(m, p.pke_sa->nr);
    put_bignum(m, p.pke_sa->gr);
    put_blob(m, p.pke_own_sig);
    m_host.pke_queue(p, std::move(m), true);
}

void pke::send_r4(peer& p) {
    kx_log(g_log_send_r4, "pke: %s, send r4\n", p);
    m_host.pke_queue(p, bytes(1, char(dg_p2pke)), false);
}

peer* pke::same_exchange(uint32_t peer_id, const sa* xsa, uint8_t role) {
    // The host calls made since xsa was read (key look-up and request, signing) run on loop 0 too
    // and could have ended or restarted the exchange, or removed the peer: then what was computed
    // for xsa is dropped.
    peer* p = m_host.pke_find_peer(peer_id);
    if (p && p->pke_sa.get() == xsa && p->pke_role == role && (role == 0 || p->pke_step == 1))
        return p;
    log_printf("pke: %s, exchange changed meanwhile, message dropped\n",
               ip_to_str(peer_id).c_str());
    return nullptr;
}

bool pke::check_sig(peer& p, const bytes& digest, const bytes& sig) {
    const rsa_public_key* key = m_host.pke_peer_key(p.id);
    if (key && rsa_verify(*key, sig, digest))
        return true;
    // A bad signature may come from a stale cached key: ask the server once more, and drop only
    // this message. The tunnel stays on the primary keys meanwhile.
    kx_log(g_log_bad_sig, "pke: %s, bad signature, message dropped\n", p);
    if (!p.pke_key_asked) {
        p.pke_key_asked = true;
        m_host.pke_request_key(p.id);
    }
    return false;
}

void pke::receive(peer& p, std::string_view body) {
    // Signing, verifying and the Diffie-Hellman below take milliseconds; under the tap lock loop 1
    // would wait for them with every packet.
    m_host.pke_table_lock().assert_not_held("pke::receive");
    if (!p.pke_sa) {
        kx_log(g_log_inactive, "udp: p2pke from an inactive peer %s\n", p);
        return;
    }
    if (p.pke_role == 1) {
        if (p.pke_step == 1)
            recv_i2(p, body);
        return;
    }
    recv_rx(p, body);
}

void pke::recv_i2(peer& p, std::string_view body) {
    kx_log(g_log_recv_i2, "pke: %s, recv_i2()\n", p);
    if (!p.pke_sa || p.pke_role != 1 || p.pke_step != 1 || computing(p))
        return;
    bytes nr, sig;
    bignum gr;
    bool whole = false;
    try {
        msg_reader r(body);
        nr = read_counted(r);
        get_bignum(r, gr);
        sig = read_counted(r);
        whole = r.at_end();
    } catch (const parser::err&) {
    }
    if (!whole || nr.empty() || gr.is_zero()) {
        kx_log(g_log_malformed, "pke: %s, malformed r2 dropped\n", p);
        return;
    }
    if (!m_host.pke_peer_key(p.id)) {
        // The server sends the key when it can (start() asked for it); the R2 waits here and I1
        // is not repeated meanwhile. The last one to come counts.
        kx_log(g_log_key_query, "pke: %s, querying public key ..\n", p);
        kx_log(g_log_early, "pke: %s, r2 kept until the key is there\n", p);
        p.pke_early.assign(body);
        return;
    }
    p.pke_early.clear();
    sa* const xsa = p.pke_sa.get();
    const uint32_t peer_id = p.id;
    bytes hash_r = pke_hash({nr, xsa->ni, gr.to_bytes(), xsa->gi.to_bytes()});
    peer* q = check_sig(p, hash_r, sig) ? same_exchange(peer_id, xsa, 1) : nullptr;
    if (!q)
        return;
    log_printf("pke: %s, sig is ok\n", ip_to_str(peer_id).c_str());
    auto j = std::make_shared<job>();
    j->v = sa_exchange{xsa->ni, std::move(nr), xsa->gi, std::move(gr)};
    compute(*q, std::move(j));
}

void pke::finish_r2(job& j) {
    peer* p = job_peer(j);
    if (!p || !same_exchange(j.peer_id, j.xsa, 1))
        return;
    const bytes id = ip_to_str(j.peer_id);
    if (!j.ok) {
        log_printf("pke: %s, bad public value, message dropped\n", id.c_str());
        return;
    }
    // The I3 signature is made unlocked; the lock is taken to install the keys.
    bytes hash_i = pke_hash({j.v.ni, j.v.nr, j.v.gi.to_bytes(), j.v.gr.to_bytes()});
    bytes own_sig;
    if (!m_host.pke_sign(hash_i, own_sig)) {
        log_printf("pke: %s, rsa_sign() failed\n", id.c_str());
        return;
    }
    peer* q = same_exchange(j.peer_id, j.xsa, 1);
    if (!q)
        return;
    {
        tap_lock::guard lock(m_host.pke_table_lock());
        q->pke_sa->nr = std::move(j.v.nr);
        q->pke_sa->gr = std::move(j.v.gr);
        q->pke_sa->set_keys(j.keymat);
    }
    q->pke_own_sig = std::move(own_sig);
    send_i3(*q);
}

void pke::recv_rx(peer& p, std::string_view body) {
    kx_log(g_log_recv_rx, "pke: %s, recv_rx()\n", p);
    const bytes id = ip_to_str(p.id);
    if (!p.pke_sa || p.pke_role != 0 || computing(p))
        return;
    bytes ni, sig;
    bignum gi;
    bool has_sig = false, whole = false;
    try {
        msg_reader r(body);
        ni = read_counted(r);
        get_bignum(r, gi);
        if (!r.at_end()) {
            sig = read_counted(r);
            has_sig = true;
        }
        whole = r.at_end();
    } catch (const parser::err&) {
    }
    if (!whole || ni.empty() || gi.is_zero()) {
        kx_log(g_log_malformed, "pke: %s, malformed i1/i3 dropped\n", p);
        return;
    }
    bytes digest = pke_hash({body});
    sa& xsa = *p.pke_sa;
    if (!has_sig) {
        if (digest == p.kx_digest1) {
            kx_log(g_log_i1_dupe, "pke: %s, recv i1, dupe\n", p);
            send_r2(p);
            return;
        }
        kx_log(g_log_i1, "pke: %s, recv i1\n", p);
        uint64_t now = clock_ms();
        if (!p.kx_digest1.empty() && now < p.pke_last_sign + pke_sign_interval_ms) {
            kx_log(g_log_i1_soon, "pke: %s, new i1 too soon, dropped\n", p);
            return;
        }
        bytes hash_r = pke_hash({xsa.nr, ni, xsa.gr.to_bytes(), gi.to_bytes()});
        bytes sig_out;
        if (!m_host.pke_sign(hash_r, sig_out)) {
            log_printf("pke: %s, rsa_sign() failed\n", id.c_str());
            return;
        }
        p.pke_own_sig = std::move(sig_out);
        p.pke_last_sign = now;
        p.kx_digest1 = digest;
        p.pke_early.clear(); // it answered the R2 this one replaces
        send_r2(p);
        p.pke_rtt_from = clock_ms();
        // The keys the I3 will need, computed while R2 travels and the initiator computes its own
        // (the signing interval above bounds how often a peer can ask for this).
        auto j = std::make_shared<job>();
        j->v = sa_exchange{std::move(ni), xsa.nr, std::move(gi), xsa.gr};
        compute(p, std::move(j), true);
        return;
    }
    if (digest == p.kx_digest2) {
        kx_log(g_log_i3_dupe, "pke: %s, recv i3, dupe\n", p);
        send_r4(p);
        return;
    }
    kx_log(g_log_i3, "pke: %s, recv i3\n", p);
    if (!m_host.pke_peer_key(p.id)) {
        // The server sends the key when it can; meanwhile the I3 waits here, since the initiator
        // need not repeat it. The last one to come counts.
        kx_log(g_log_key_query, "pke: %s, querying public key ..\n", p);
        kx_log(g_log_early, "pke: %s, i3 kept until the key is there\n", p);
        p.pke_early.assign(body);
        return;
    }
    p.pke_early.clear();
    bytes hash_i = pke_hash({ni, xsa.nr, gi.to_bytes(), xsa.gr.to_bytes()});
    const uint32_t peer_id = p.id;
    if (!check_sig(p, hash_i, sig))
        return;
    peer* q = same_exchange(peer_id, &xsa, 0);
    if (!q)
        return;
    log_printf("pke: %s, sig is ok\n", id.c_str());
    sa_exchange v{std::move(ni), xsa.nr, std::move(gi), xsa.gr};
    if (claim_ahead(*q, v, digest))
        return;
    auto j = std::make_shared<job>();
    j->v = std::move(v);
    j->digest = std::move(digest);
    compute(*q, std::move(j));
}

bool pke::claim_ahead(peer& p, const sa_exchange& v, bytes& digest) {
    std::shared_ptr<job> j = std::move(p.pke_ahead);
    p.pke_ahead.reset();
    if (!j || j->xsa != p.pke_sa.get() || j->v.ni != v.ni || j->v.nr != v.nr ||
        !(j->v.gi == v.gi) || !(j->v.gr == v.gr))
        return false;
    j->claimed = true;
    j->digest = std::move(digest);
    p.pke_job = j->number;
    if (j->done)
        finish_i3(*j);
    else
        m_host.pke_hurry(j->ticket); // the initiator repeats its I3 until R4 comes
    return true;
}

void pke::finish_i3(job& j) {
    peer* p = job_peer(j);
    if (!p || !same_exchange(j.peer_id, j.xsa, 0))
        return;
    const bytes id = ip_to_str(j.peer_id);
    if (!j.ok) {
        log_printf("pke: %s, bad public value, message dropped\n", id.c_str());
        return;
    }
    {
        tap_lock::guard lock(m_host.pke_table_lock());
        p->pke_sa->ni = std::move(j.v.ni);
        p->pke_sa->gi = std::move(j.v.gi);
        p->pke_sa->set_keys(j.keymat);
        p->pke_send = true;
        m_host.pke_refresh(*p);
    }
    p->kx_digest2 = std::move(j.digest);
    send_r4(*p);
    answered(*p);
    log_printf("pke: %s, completed\n", id.c_str());
    m_host.pke_send_bits(*p);
}

bool pke::computing(const peer& p) {
    if (p.pke_job == 0)
        return false;
    kx_log(g_log_computing, "pke: %s, keys still being computed, message dropped\n", p);
    return true;
}

void pke::compute(peer& p, std::shared_ptr<job> j, bool ahead) {
    const dh_group& g = m_host.pke_group();
    j->number = ++m_jobs;
    j->peer_id = p.id;
    j->xsa = p.pke_sa.get();
    j->group = &g.params();
    j->x = g.private_value();
    j->initiator = p.pke_role == 1;
    j->ahead = ahead;
    if (ahead)
        p.pke_ahead = j; // the record's once an I3 claims it
    else
        p.pke_job = j->number;
    // The result is taken up only by the job that is still the record's (clear() forgets it).
    j->ticket = m_host.pke_compute(
        [j] { j->ok = sa::keymat_from(*j->group, j->x, j->initiator, j->v, j->keymat); },
        [this, j] {
            j->done = true;
            if (j->initiator)
                finish_r2(*j);
            else if (!j->ahead || j->claimed)
                finish_i3(*j);
            // else it waits in the record for its I3 (or goes with a newer I1 or the exchange)
        },
        ahead);
    // An I3 whose keys were not computed ahead is repeated from now on until they are done.
    if (!ahead && !j->initiator && j->ticket != 0)
        m_host.pke_hurry(j->ticket);
}

peer* pke::job_peer(const job& j) {
    peer* p = m_host.pke_find_peer(j.peer_id);
    if (p && p->pke_job == j.number) {
        p->pke_job = 0;
        return p;
    }
    log_printf("pke: %s, exchange changed meanwhile, message dropped\n",
               ip_to_str(j.peer_id).c_str());
    return nullptr;
}

void pke::complete(peer& p) {
    if (p.pke_deadline == 0 || p.pke_role != 1 || p.pke_step != 2)
        return;
    answered(p);
    m_host.pke_send_bits(p);
    bytes id;
    log_printf("pke: %s, %s\n", dotted(p, id), "completed");
    tap_lock::guard lock(m_host.pke_table_lock());
    p.pke_deadline = 0;
    p.pke_step = 0;
    p.pke_send = true;
    m_host.pke_refresh(p);
}

void pke::resend(peer& p, uint64_t now_ms) {
    if (p.pke_deadline == 0 || now_ms < p.pke_deadline || !p.pke_sa || !p.primary_sa)
        return;
    if (p.pke_step == 1 && (!p.pke_early.empty() || p.pke_job != 0)) {
        // R2 came and waits for the peer's key or for its keys: another I1 would only draw the
        // same R2 again.
        tap_lock::guard lock(m_host.pke_table_lock()); // the packet thread reads the deadline
        p.pke_deadline = now_ms + pke_resend_ms;
    } else if (p.pke_step == 1)
        send_i1(p);
    else if (p.pke_step == 2)
        send_i3(p);
}

void pke::retry_early(peer& p) {
    m_host.pke_table_lock().assert_not_held("pke::retry_early");
    if (p.pke_early.empty())
        return;
    if (!p.pke_sa || (p.pke_role == 1 && p.pke_step != 1)) {
        p.pke_early.clear();
        return;
    }
    if (!m_host.pke_peer_key(p.id)) {
        // A request lost on the way is made again (the key cache answers a repeat at most once
        // in its expiry time).
        m_host.pke_request_key(p.id);
        return;
    }
    if (p.pke_job != 0)
        return; // kept for the next tick
    bytes body = std::move(p.pke_early);
    p.pke_early.clear();
    if (p.pke_role == 1)
        recv_i2(p, body);
    else
        recv_rx(p, body);
}

} // namespace tv
