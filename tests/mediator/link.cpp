// One client connection of the test mediation server: framing, the link's crypto and the login.
#include "tests/mediator/link.h"

#include "tests/mediator/med_log.h"
#include "tests/mediator/ssl_server.h"
#include "transport/crypto.h"

namespace tv::med {

namespace {

// Runs one client connection from raw bytes to an online account. Received data passes through the
// optional secure channel, is cut into frames, opened and checked, and then dispatched by message
// type and login phase; replies return through send and flush. The phases run helo, login, disc,
// sync, online, and a message in the wrong phase is recorded without being handled. Knobs on the
// mediator script refusals and other deviations for tests. Handlers throw parser::err on malformed
// input, and on_frame turns that into a close.
constexpr uint32_t frame_limit = 0x80000; // bytes after the length field, as the client's framing
// Any other version in a HELO is treated as malformed and closes the link.
constexpr uint8_t helo_version = 15;
// Answer codes this server chooses for refusals of its own (any code but 1 refuses).
constexpr uint8_t code_unknown_identity = 2;
constexpr uint8_t code_refused = 3;

// Message types.
constexpr uint8_t m_helo = 1, m_auth = 2, m_enrol = 3, m_sync = 5, m_error = 14, m_keepalive = 15,
                  m_disc = 24, m_ping_answer = 27, m_logout = 32, m_secret = 33, m_ereq = 34,
                  m_echo_result = 35, m_rtt_result = 54;

constexpr uint8_t h2_ping = 0x1a;

// A message body starts with its type byte; send puts the eight header bytes in front.
bytes message(uint8_t type) { return bytes(1, static_cast<char>(type)); }

void put_mag(bytes& b, std::string_view magnitude) { put_blob(b, magnitude); }

// The client's big numbers arrive as count + minimal big-endian bytes.
bytes get_mag(msg_reader& r) {
    bytes v = get_blob(r);
    if (!v.empty() && v[0] == 0)
        throw parser::err{}; // not minimal: the digests would not match the client's own
    return v;
}

} // namespace

link::link(mediator& m, uint64_t key, unique_fd fd, endpoint from, bool secure)
    : m_med(m), m_fd(std::move(fd)) {
    m_info.id = key;
    m_info.from = from;
    m_info.secure = secure;
    if (secure)
        m_ssl = std::make_unique<ssl_server>();
    // With a DH secret set by the knob, only the nonce is drawn at random, so the server's DH
    // value is the same on each such link.
    if (m.m_knobs.link_dh_secret.empty()) {
        m_csx = link_crypto::make(false);
    } else {
        bytes nonce(64, '\0');
        random_bytes(nonce.data(), nonce.size());
        m_csx = link_crypto::make(false, m.m_knobs.link_dh_secret, nonce);
    }
    m_info.server_spi = m.m_knobs.server_spi;
    // Zero in the knob means "pick one": the value is drawn again until it is not zero.
    while (m_info.server_spi == 0)
        random_bytes(&m_info.server_spi, sizeof m_info.server_spi);
    // A link may be built without a descriptor; its output then collects in m_captured instead of
    // going to a socket.
    if (m_fd)
        med_log("link %llu from %s\n", static_cast<unsigned long long>(key),
                to_string(from).c_str());
}

link::~link() = default;

// Only logs and records what went wrong. The link stays open unless the caller also closes it.
void link::violation(const std::string& what) {
    med_log("link %llu: %s\n", static_cast<unsigned long long>(m_info.id), what.c_str());
    m_info.violations.push_back(what);
}

void link::close(const char* why) {
    if (m_closing)
        return;
    med_log("link %llu closed: %s\n", static_cast<unsigned long long>(m_info.id), why);
    // Queued answers get a last chance to leave here, because whatever remains is cleared below.
    flush();
    m_closing = true;
    m_info.at = link_info::phase::closed;
    // Half-close and drain until the client closes: closing with unread input would reset the
    // connection and could throw away the answers still travelling to the client.
    m_out.clear();
    if (m_fd)
        sock_shutdown_write(m_fd.get());
    else
        m_dead = true;
    update_interest();
    if (m_info.identity) {
        // An identity can have several links, for example when a client reconnects before its old
        // connection has ended. The account goes offline only when no other open, logged-in link
        // uses it.
        bool other = false;
        for (auto& [k, l] : m_med.m_links)
            if (l.get() != this && !l->closing() && l->info().identity == m_info.identity &&
                l->info().login != link_info::method::none)
                other = true;
        if (auto* a = m_med.m_accounts.find(m_info.identity); a && !other)
            a->online = false;
        if (!other)
            m_med.m_nets->on_offline(m_info.identity);
    }
}

// Reads until the socket would block. After close() the loop keeps running and on_bytes discards
// the data, which is how the link drains until the peer ends it.
void link::on_readable() {
    char buf[16384];
    for (;;) {
        long n = sock_read(m_fd.get(), buf, sizeof buf);
        if (n == io_again)
            return;
        if (n <= 0) {
            close(n == 0 ? "peer closed" : "read failed");
            // Set even if the link was already closing, when close() returns at once: the end of
            // input finishes the draining.
            m_dead = true;
            return;
        }
        on_bytes(std::string_view(buf, static_cast<size_t>(n)));
    }
}

void link::on_bytes(std::string_view data) {
    if (m_closing)
        return; // draining after a close: input is discarded
    if (!m_ssl)
        return on_plain(data);
    // Remembered so that the step from handshake to open channel is seen exactly once, whichever
    // chunk of input completes it.
    const bool was_open = m_ssl->established();
    bytes app;
    const bool ok = m_ssl->feed(data, app);
    // Sent before the result is looked at, so that what the channel produced for a failed
    // handshake can still reach the client.
    m_out += m_ssl->take_out();
    flush();
    if (!ok) {
        violation(std::string("secure channel: ") + m_ssl->why() + " (alert " +
                  std::to_string(m_ssl->alert()) + ")");
        close("secure channel failed");
        return;
    }
    if (m_ssl->established() && !was_open) {
        // The channel's extra key material keys the association that protects the server's
        // datagrams; the login signs the channel's digest.
        m_traffic_hash = m_ssl->traffic_hash();
        if (!m_csx->set_keymat(m_ssl->extra_keys())) {
            close("keying from the channel");
            return;
        }
        med_log("link %llu: secure channel up\n", static_cast<unsigned long long>(m_info.id));
    }
    // The chunk that completes the handshake may already carry frames, so this must come after the
    // keying above.
    if (!app.empty())
        on_plain(app);
}

void link::on_plain(std::string_view data) {
    m_in.append(data);
    // Checked on each turn because a handler may close the link; frames still buffered are then
    // left alone.
    while (!m_closing && m_in.size() >= 4) {
        uint32_t len = load_be32(m_in.data());
        // The length counts what follows it, so the least is 5: four bytes of sequence and one of
        // type. A length of 6 makes a frame of 10 bytes.
        if (len > frame_limit || len < 5) {
            violation("frame length " + std::to_string(len));
            close("bad frame");
            return;
        }
        // An incomplete frame stays in m_in until more input arrives.
        if (m_in.size() < 4 + size_t(len))
            break;
        bytes frame = m_in.substr(0, 4 + size_t(len));
        m_in.erase(0, 4 + size_t(len));
        on_frame(std::move(frame));
    }
}

// Takes one whole frame: length in bytes 0 to 3, sequence in 4 to 7, type at 8, payload from 9.
// on_plain lets no length below 5 through, so byte 8 exists before decryption.
void link::on_frame(bytes frame) {
    if (m_ssl) {
        // Inside the channel frames travel in clear: the channel protects them.
        if (frame.size() < 9) {
            violation("empty frame");
            close("empty frame");
            return;
        }
    } else if (!m_csx->keyed()) {
        // Before keying only the clear HELO may arrive, with sequence word 0.
        if (load_be32(frame.data() + 4) != 0 || static_cast<uint8_t>(frame[8]) != m_helo) {
            violation("clear frame before keying");
            close("unkeyed frame");
            return;
        }
    } else {
        // Checks the MAC and decrypts in place. The frame shrinks to its header and plain text,
        // which is why its size is tested again below: an empty payload leaves only eight bytes.
        if (!m_csx->unprotect(frame)) {
            violation("frame failed to decrypt");
            close("decrypt");
            return;
        }
        uint32_t seq = load_be32(frame.data() + 4);
        if (seq <= m_rx_seq) {
            // Frames on one TCP stream arrive in order: an old number is a replay. Dropped.
            violation("sequence " + std::to_string(seq) + " after " + std::to_string(m_rx_seq));
            return;
        }
        // Advanced only after the frame has been authenticated, so a forged number cannot make
        // later genuine frames look old.
        m_rx_seq = seq;
        if (frame.size() < 9) {
            violation("empty frame");
            close("empty frame");
            return;
        }
    }
    msg_reader r(std::string_view(frame).substr(9));
    uint8_t type = static_cast<uint8_t>(frame[8]);
    med_log("link %llu msg %d, %zu bytes\n", static_cast<unsigned long long>(m_info.id), type,
            frame.size());
    // The handlers' parse errors all arrive here, so a handler can simply throw on a bad field or
    // on trailing bytes.
    try {
        dispatch(type, r);
    } catch (const parser::err&) {
        violation("malformed message " + std::to_string(type));
        close("malformed");
    }
}

// Routes a message to its handler if the phase allows it. A wrong phase or an unknown type is
// recorded as a violation and the link stays open.
void link::dispatch(uint8_t type, msg_reader& r) {
    using ph = link_info::phase;
    const ph at = m_info.at;
    auto bad_state = [&] { violation("msg " + std::to_string(type) + " - bad state"); };
    bool past_login = at == ph::disc || at == ph::sync || at == ph::online;
    switch (type) {
    case m_helo:
        return at == ph::helo ? on_helo(r) : bad_state();
    case m_enrol:
        return at == ph::login ? on_enrol(r) : bad_state();
    case m_auth:
        return at == ph::login ? on_auth(r) : bad_state();
    case m_disc:
        return at == ph::disc ? on_disc(r) : bad_state();
    case m_sync:
        // Still accepted once online, so a client can change its bits later; on_sync tells the
        // first from the repeats.
        return at == ph::sync || at == ph::online ? on_sync(r) : bad_state();
    case m_keepalive:
        if (!past_login)
            return bad_state();
        if (!r.at_end())
            throw parser::err{};
        ++m_info.keepalives;
        return;
    case m_logout:
        if (at != ph::online)
            return bad_state();
        if (!r.at_end())
            throw parser::err{};
        // Lets a test tell a requested logout from a dropped connection, since both end in the
        // closed phase.
        m_info.logged_out = true;
        close("logout");
        return;
    case m_ping_answer: {
        if (!past_login)
            return bad_state();
        uint32_t id = get_u32(r);
        endpoint src;
        src.ip = get_u32(r);
        src.port = get_u16(r);
        if (!r.at_end())
            throw parser::err{};
        m_info.ping_answers.emplace_back(id, src);
        return;
    }
    case m_echo_result:
    case m_rtt_result: {
        if (!past_login)
            return bad_state();
        uint32_t id = get_u32(r), ms = get_u32(r);
        if (!r.at_end())
            throw parser::err{};
        (type == m_echo_result ? m_info.echo_results : m_info.rtt_results).emplace_back(id, ms);
        return;
    }
    case 6:
    case 7:
    case 9:
    case 10:
    case 22:
    case 29:
    case 30:
    case 36:
    case 42:
    case 44:
        // Networks, presence, profile, peer information and relays: for clients that are in.
        if (at != ph::online)
            return bad_state();
        // The type byte is already off, so the receiver gets just the unread payload and parses it
        // itself.
        m_med.m_nets->on_message(*this, type, r.buffer().substr(r.pos()));
        return;
    case 49:
    case 50:
    case 51:
    case 52:
        // Tunnel sockets the pairing asked for.
        if (at != ph::online)
            return bad_state();
        m_med.m_pairing.on_tunnel(*this, type, r);
        return;
    default:
        violation("unknown message type " + std::to_string(type));
    }
}

// Uses up one scripted refusal per call; true means the answer has been sent and the caller must
// stop. Two entries refuse two attempts and the third proceeds. The phase is not changed, so the
// client may try again on the same link.
bool link::take_refusal(std::deque<refusal>& q, uint8_t type) {
    if (q.empty())
        return false;
    refusal f = std::move(q.front());
    q.pop_front();
    bytes m = message(f.as_error ? m_error : type);
    put_u8(m, f.code);
    m += f.data;
    med_log("link %llu refuses msg %d with code %d\n", static_cast<unsigned long long>(m_info.id),
            type, f.code);
    send(m);
    return true;
}

void link::on_helo(msg_reader& r) {
    if (get_u8(r) != helo_version)
        throw parser::err{};
    m_info.helo_fingerprint = get_blob(r);
    m_ni = get_blob(r);
    m_gi = get_mag(r);
    if (!r.at_end())
        throw parser::err{};
    auto& k = m_med.m_knobs;
    // An odd nonce size is only noted; the exchange carries on.
    if (m_ni.size() < 64 || m_ni.size() > 95)
        violation("nonce of " + std::to_string(m_ni.size()) + " bytes");
    // The server key is named by its fingerprint's 40 lowercase hexadecimal digits.
    if (m_info.helo_fingerprint != hex_lower(m_med.m_key->fingerprint())) {
        violation("HELO names another server key");
        bytes m = message(m_helo);
        put_u8(m, code_refused);
        send(m);
        return;
    }
    if (!k.secret_before_helo.empty()) {
        bytes m = message(m_secret);
        put_blob(m, k.secret_before_helo);
        send(m); // unkeyed: goes out in clear, as an attacker's would
    }
    if (take_refusal(k.helo, m_helo))
        return;
    // Unlike other answers, this one is built with its own eight header bytes, because the native
    // path below does not go through send.
    bytes m(8, '\0');
    put_u8(m, m_helo);
    put_u8(m, 1);
    put_blob(m, m_csx->own_nonce());
    put_mag(m, m_csx->own_public());
    if (m_ssl) {
        // The association was keyed by the channel; HELO only trades the nonces and values.
        send(bytes(m.substr(8)));
        m_info.at = link_info::phase::login;
        return;
    }
    m_csx->protect(m); // still unkeyed: in clear, sequence word 0
    // Keyed before the answer leaves, so a client value outside the group gets no answer at all.
    if (!m_csx->key(m_ni, m_gi)) {
        violation("client DH value out of range");
        close("bad DH value");
        return;
    }
    // Queued directly: send would protect it with the keys just derived, but the client needs this
    // answer in clear to derive them.
    m_out += m;
    flush();
    m_info.at = link_info::phase::login;
}

// The login digests: over the exchange values on a native link, over the channel's digest on a
// secure one.
bytes link::hash_i() const {
    // The channel's digest is mixed with a different prefix in each direction, so the client's
    // proof and the server's are never over the same input.
    if (m_ssl)
        return sha0("client prefix" + m_traffic_hash);
    return login_digest(m_ni, m_csx->own_nonce(), m_gi, m_csx->own_public());
}

// The counterpart of hash_i with the two ends exchanged: the server's nonce and value come first.
bytes link::hash_r() const {
    if (m_ssl)
        return sha0("server prefix" + m_traffic_hash);
    return login_digest(m_csx->own_nonce(), m_ni, m_csx->own_public(), m_gi);
}

// Proves the server's side of a login: an RSA signature when psk is empty, an HMAC keyed with it
// otherwise. While the knob's counter lasts, each call flips one bit in the middle byte, so a
// 20-byte HMAC changes at byte 10 and keeps its length.
bytes link::server_signature(const bytes& hash_r, const bytes& psk) {
    bytes sig = psk.empty() ? m_med.m_key->sign(hash_r) : hmac_sha0(psk, hash_r);
    auto& k = m_med.m_knobs;
    if (k.corrupt_signatures && !sig.empty()) {
        --k.corrupt_signatures;
        sig[sig.size() / 2] ^= 0x10;
    }
    return sig;
}

// Called once the success answer has been sent. It binds the identity to this link, which close()
// relies on to take the account offline, and opens the disc phase.
void link::logged_in(uint32_t identity, link_info::method how) {
    m_info.identity = identity;
    m_info.login = how;
    m_info.at = link_info::phase::disc;
    if (auto* a = m_med.m_accounts.find(identity)) {
        a->online = true;
        a->build_tag = m_info.build_tag;
        a->machine_fp = m_info.machine_fp;
    }
}

void link::on_enrol(msg_reader& r) {
    account a;
    // Marks where the key record starts, so that its leading byte, the counts and both numbers are
    // kept exactly as they were sent.
    size_t start = r.pos();
    if (get_u8(r) != 0)
        throw parser::err{};
    a.modulus = get_mag(r);
    a.exponent = get_mag(r);
    a.public_record = bytes(r.buffer().substr(start, r.pos() - start));
    a.nickname = get_blob(r);
    m_info.build_tag = get_blob(r);
    m_info.machine_fp = get_blob(r);
    if (!r.at_end())
        throw parser::err{};
    // The modulus may be 64 to 1024 bytes, that is 512 to 8192 bits. A refused key leaves the link
    // in the login phase.
    if (a.modulus.size() < 64 || a.modulus.size() > 1024 || a.exponent.empty()) {
        violation("enrolment key of " + std::to_string(a.modulus.size()) + " bytes");
        bytes m = message(m_enrol);
        put_u8(m, code_refused);
        send(m);
        return;
    }
    if (take_refusal(m_med.m_knobs.enrol, m_enrol))
        return;
    // The account is moved into the store here, so only the identity is used from now on.
    uint32_t id = m_med.m_accounts.enrol(std::move(a)).identity;
    if (!m_med.m_accounts_file.empty())
        m_med.m_accounts.save(m_med.m_accounts_file); // before the client learns its identity
    bytes m = message(m_enrol);
    put_u8(m, 1);
    put_u32(m, id);
    // No shared secret exists at enrolment, so the empty argument selects the RSA signature.
    put_blob(m, server_signature(hash_r(), {}));
    put_u32(m, m_info.server_spi);
    send(m);
    med_log("enrolled %s\n", ip_to_string(id).c_str());
    logged_in(id, link_info::method::enrol);
}

// Method 1 proves the identity with the enrolled RSA key, method 2 with the secret handed out
// after an earlier login. The signature is checked over hash_i, and the server answers with the
// same kind of proof over hash_r. A refusal leaves the phase at login, so another attempt can
// follow.
void link::on_auth(msg_reader& r) {
    uint32_t id = get_u32(r);
    uint8_t method = get_u8(r);
    bytes sig = get_blob(r);
    m_info.build_tag = get_blob(r);
    m_info.machine_fp = get_blob(r);
    if (!r.at_end())
        throw parser::err{};
    if (method != 1 && method != 2)
        throw parser::err{};
    // Comes before the account lookup, so a scripted refusal applies to unknown identities as
    // well.
    if (take_refusal(m_med.m_knobs.auth, m_auth))
        return;
    auto refuse = [&](uint8_t code, const char* why) {
        med_log("auth of %s refused: %s\n", ip_to_string(id).c_str(), why);
        bytes m = message(m_auth);
        put_u8(m, code);
        send(m);
    };
    account* a = m_med.m_accounts.find(id);
    if (!a)
        return refuse(code_unknown_identity, "unknown identity");
    const bytes hash_i = this->hash_i();
    bytes psk;
    if (method == 1) {
        if (!rsa_verify_digest(a->modulus, a->exponent, sig, hash_i))
            return refuse(code_refused, "bad signature");
    } else {
        // An account without a secret must fail here, or an HMAC made with an empty key would
        // pass. The attempt is also recorded for tests, and the client sees the same code as for
        // an unknown identity.
        if (a->psk.empty() || m_med.m_knobs.refuse_psk || sig != hmac_sha0(a->psk, hash_i)) {
            m_info.psk_refusals.push_back(id);
            return refuse(code_unknown_identity, "psk");
        }
        // Left empty for method 1, which makes server_signature fall back to RSA.
        psk = a->psk;
    }
    bytes m = message(m_auth);
    put_u8(m, 1);
    put_blob(m, server_signature(hash_r(), psk));
    put_u32(m, m_info.server_spi);
    send(m);
    logged_in(id, method == 1 ? link_info::method::rsa : link_info::method::psk);
}

void link::on_disc(msg_reader& r) {
    endpoint e;
    e.ip = get_u32(r);
    e.port = get_u16(r);
    uint32_t zero32 = get_u32(r);
    uint16_t zero16 = get_u16(r);
    uint32_t flags = get_u32(r);
    if (!r.at_end())
        throw parser::err{};
    if (zero32 || zero16)
        violation("DISC reserved fields not zero");
    m_info.disc = e;
    m_info.disc_flags = flags;
    // Counted before the refusal check, so refused attempts are included.
    ++m_info.disc_count;
    if (take_refusal(m_med.m_knobs.disc, m_disc))
        return;
    bytes m = message(m_disc);
    put_u8(m, 1);
    send(m);
    // Reached only on success; after a refusal the phase stays at disc and the client can send
    // DISC again.
    m_info.at = link_info::phase::sync;
    if (m_med.m_knobs.probe_after_disc)
        send_probes();
}

// Asks the client to probe the server's UDP address and also pings the client directly, under an
// id of its own. An id of 0x12345678 gives 0x12cb5687 as the second id and 0x486e0c22 for the
// ping.
void link::send_probes() {
    uint32_t id;
    random_bytes(&id, sizeof id);
    bytes m = message(m_ereq);
    put_count(m, 1);
    put_u32(m, m_med.m_udp_at.ip);
    put_u16(m, m_med.m_udp_at.port);
    // Distinct ids: the datagram carries the echo id, the answer names the probe id.
    put_u32(m, id);
    put_u32(m, id ^ 0x00FF00FFu);
    send(m);
    m_info.probes.push_back({m_med.m_udp_at, id, id ^ 0x00FF00FFu});
    send_udp_ping(id ^ 0x5a5a5a5a);
}

// Does nothing while the link is unkeyed or the client has reported no UDP port.
void link::send_udp_ping(uint32_t ping_id) {
    if (!m_csx->keyed() || !m_info.disc.port)
        return;
    endpoint to = m_info.disc;
    // A client may report address zero; the source address of its connection then stands in, with
    // the reported port.
    if (to.ip == 0)
        to.ip = m_info.from.ip;
    // Header space that protect_datagram fills with the server's SPI and the sequence number.
    bytes d(8, '\0');
    put_u8(d, h2_ping);
    put_u32(d, ping_id);
    m_csx->protect_datagram(d, m_info.server_spi);
    sock_sendto(m_med.m_udp.get(), d, to);
}

void link::on_sync(msg_reader& r) {
    uint32_t bits = get_u32(r);
    if (!r.at_end())
        throw parser::err{};
    m_info.sync_bits = bits;
    ++m_info.sync_count;
    if (auto* a = m_med.m_accounts.find(m_info.identity))
        a->bits = bits;
    auto& k = m_med.m_knobs;
    bytes m = message(m_sync);
    put_u8(m, 1);
    put_u32(m, bits); // the flags word: echoing the bits keeps every capability the client has
    put_u32(m, k.sync_second_word);
    put_u32(m, k.sync_third_word);
    send(m);
    // Read before the phase changes, so that on_online runs for the first SYNC and not for
    // repeats.
    const bool first_sync = m_info.at != link_info::phase::online;
    m_info.at = link_info::phase::online;
    if (first_sync)
        m_med.m_nets->on_online(*this);
    if (!k.secret_after_login.empty()) {
        // Kept (and saved) before the client can see it, so a restart right after never loses it.
        if (auto* a = m_med.m_accounts.find(m_info.identity))
            a->psk = k.secret_after_login;
        if (!m_med.m_accounts_file.empty())
            m_med.m_accounts.save(m_med.m_accounts_file);
        bytes s = message(m_secret);
        put_blob(s, k.secret_after_login);
        send(s);
    }
    // Each count drops one link. close() flushes first, so the answers above are still offered to
    // the socket.
    if (k.drop_after_login) {
        --k.drop_after_login;
        close("dropped after login (knob)");
    }
}

// Frames one message and queues it; on a closing or dead link it is quietly dropped.
void link::send(const bytes& msg) {
    if (m_closing || m_dead)
        return;
    bytes f(8, '\0');
    f += msg;
    if (m_ssl) {
        // Inside the channel only the length is written and the sequence word stays zero. A
        // two-byte message makes a ten-byte frame with length 6.
        store_be32(f.data(), static_cast<uint32_t>(f.size() - 4));
        m_ssl->send(f);
        m_out += m_ssl->take_out();
    } else {
        m_csx->protect(f);
        m_out += f;
    }
    flush();
}

// Writes as much as the socket takes. The rest stays in m_out, and update_interest asks the poller
// to report when writing is possible again.
void link::flush() {
    if (!m_fd) {
        m_captured += m_out;
        m_out.clear();
        return;
    }
    while (!m_out.empty() && !m_dead) {
        long n = sock_write(m_fd.get(), m_out.data(), m_out.size());
        if (n == io_again)
            break;
        if (n < 0) {
            // Both must be set before close(), which calls flush again: with output left and the
            // link not marked dead, it would retry the failed write.
            m_out.clear();
            m_dead = true;
            close("write failed");
            return;
        }
        m_out.erase(0, static_cast<size_t>(n));
    }
    update_interest();
}

void link::on_writable() { flush(); }

void link::update_interest() {
    // A closing link stops asking for writability but keeps read interest, which the draining
    // needs.
    bool want = !m_out.empty() && !m_closing;
    // The poller is touched only when the wish changes, not after each flush.
    if (m_fd && want != m_want_out) {
        m_want_out = want;
        m_med.m_poll.modify(m_fd.get(), want ? poller::in | poller::out : uint32_t(poller::in),
                            m_info.id);
    }
}

} // namespace tv::med
