// The secure channel's server side for the test mediation server.
#include "tests/mediator/ssl_server.h"

#include <openssl/crypto.h>

#include <utility>

namespace tv::med {

namespace {

// Plays the server's half of an anonymous DH handshake over memory buffers, then carries
// application data. feed() collects raw bytes and cuts them into records, record() joins handshake
// fragments into messages, and handshake() accepts each message only in the state that expects it.
// The handlers move m_state forward and answer through emit(), which leaves the output in m_out
// until take_out(). Two running hashes cover the handshake messages for the Finished checks, while
// m_traffic covers the raw records of both directions until the handshake ends.
uint16_t be16(std::string_view b, size_t at) {
    return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

// Writes a two-byte big-endian length and then the value, so 256 bytes start with 01 00. The
// length field holds at most 65535.
void put_value(bytes& b, const bytes& v) {
    b.push_back(char(v.size() >> 8));
    b.push_back(char(v.size()));
    b.append(v);
}

// on_finished() takes a digest and then goes on updating the same context, so this relies on
// final() leaving the running hash usable.
bytes digest_of(hash_ctx& h) {
    bytes d(h.desc().output_size(), '\0');
    h.final(reinterpret_cast<uint8_t*>(d.data()));
    return d;
}

} // namespace

ssl_server::ssl_server() : ssl_server(options{}) {}

ssl_server::ssl_server(options o) : m_opt(o) {
    m_md5 = md5_desc->new_context();
    m_sha1 = sha1_desc->new_context();
    m_traffic = sha1_desc->new_context();
}

ssl_server::~ssl_server() = default;

bytes ssl_server::take_out() { return std::exchange(m_out, {}); }

// The first failure wins: later calls change neither the alert nor the reason. The alert goes
// through emit(), so it is sealed once m_tx is in place.
void ssl_server::refuse(uint8_t alert, const char* why) {
    if (m_state == st_failed)
        return;
    m_alert = alert;
    m_why = why;
    bytes a;
    a.push_back(2);
    a.push_back(char(alert));
    emit(ssl_ct_alert, a);
    m_state = st_failed;
}

void ssl_server::emit(uint8_t type, std::string_view plain) {
    bytes rec;
    ssl_begin_record(rec, type);
    rec.append(plain);
    ssl_end_record(rec, 0);
    if (m_tx)
        m_tx->seal(rec);
    // Hashed after sealing, so the digest covers the bytes as they travel, just as feed() hashes
    // records before opening them.
    if (m_traffic)
        m_traffic->update(rec);
    m_out.append(rec);
}

// The hashes take the messages with their four-byte headers but without the record header, which
// emit() adds.
void ssl_server::emit_handshake(bytes messages) {
    m_md5->update(messages);
    m_sha1->update(messages);
    emit(ssl_ct_handshake, messages);
}

void ssl_server::send(std::string_view plain) {
    if (m_state != st_open)
        return;
    // One byte more than the limit makes two records; empty input makes none.
    for (size_t at = 0; at < plain.size(); at += ssl_max_plaintext)
        emit(ssl_ct_application_data, plain.substr(at, ssl_max_plaintext));
}

bool ssl_server::feed(std::string_view raw, bytes& app) {
    if (m_state == st_failed)
        return false;
    m_in.append(raw);
    size_t pos = 0;
    while (m_state != st_failed && m_in.size() - pos >= ssl_record_header) {
        const size_t len = be16(m_in, pos + 3);
        // An incomplete record stays in m_in for the next call. The loop condition has already
        // ensured a whole header, so the subtraction cannot wrap.
        if (m_in.size() - pos - ssl_record_header < len)
            break;
        std::string_view rec(m_in.data() + pos, ssl_record_header + len);
        // This must come before record(): the client's Finished makes on_finished() close the
        // digest, and that record has to be in it.
        if (m_traffic)
            m_traffic->update(rec);
        pos += rec.size();
        if (be16(rec, 1) != ssl_version) {
            refuse(ssl_alert_protocol_version, "record version");
            break;
        }
        // A copy, because open() changes the fragment in place while rec still points into m_in.
        bytes fragment(rec.substr(ssl_record_header));
        if (m_rx) {
            if (uint8_t a = m_rx->open(uint8_t(rec[0]), fragment)) {
                refuse(a, "record failed to open");
                break;
            }
        }
        record(uint8_t(rec[0]), fragment, app);
    }
    // Erased once, after the loop, since rec is a view into this buffer.
    m_in.erase(0, pos);
    return m_state != st_failed;
}

void ssl_server::record(uint8_t type, std::string_view fragment, bytes& app) {
    switch (type) {
    case ssl_ct_handshake:
        m_hs_in.append(fragment);
        while (m_state != st_failed && m_hs_in.size() >= 4) {
            // The length is three bytes, big-endian: 00 01 02 means 258. One message may span
            // records, and one record may hold several.
            const size_t len = size_t(uint8_t(m_hs_in[1])) << 16 | be16(m_hs_in, 2);
            // Checked on the header alone, so an oversized claim is refused without collecting its
            // body.
            if (len > ssl_max_handshake)
                return refuse(ssl_alert_illegal_parameter, "handshake message too long");
            if (m_hs_in.size() - 4 < len)
                break;
            bytes msg(m_hs_in, 0, 4 + len);
            m_hs_in.erase(0, 4 + len);
            // A Finished is checked against the hashes before it; it hashes itself.
            if (uint8_t(msg[0]) != ssl_hs_finished) {
                m_md5->update(msg);
                m_sha1->update(msg);
            }
            handshake(uint8_t(msg[0]), std::string_view(msg).substr(4));
        }
        return;
    case ssl_ct_change_cipher_spec:
        if (m_state != st_ccs)
            return refuse(ssl_alert_unexpected_message, "change cipher spec out of order");
        // feed() looks at m_rx for each record, so the very next record is opened with the new
        // keys, even within the same call.
        m_rx = std::move(m_rx_pending);
        m_state = st_finished;
        return;
    case ssl_ct_alert:
        // Any alert ends the channel, whatever its level, and gets no reply. One that is not two
        // bytes long is reported as 0.
        m_alert = fragment.size() == 2 ? uint8_t(fragment[1]) : 0;
        m_why = "alert from the client";
        m_state = st_failed;
        return;
    case ssl_ct_application_data:
        if (m_state != st_open)
            return refuse(ssl_alert_unexpected_message, "data before the handshake ended");
        app.append(fragment);
        return;
    default:
        return refuse(ssl_alert_unexpected_message, "unknown record type");
    }
}

void ssl_server::handshake(uint8_t type, std::string_view body) {
    if (type == ssl_hs_client_hello && m_state == st_hello)
        return on_client_hello(body);
    if (type == ssl_hs_client_key_exchange && m_state == st_key_exchange)
        return on_client_key_exchange(body);
    if (type == ssl_hs_finished && m_state == st_finished)
        return on_finished(body);
    refuse(ssl_alert_unexpected_message, "handshake message out of order");
}

void ssl_server::on_client_hello(std::string_view body) {
    // version, random, session id, suites, compressions; extensions after them are ignored.
    if (body.size() < 2 + 32 + 1 || be16(body, 0) < ssl_version)
        return refuse(ssl_alert_illegal_parameter, "client hello");
    m_client_random.assign(body.substr(2, 32));
    size_t at = 34;
    // Skips the session id: with 32 bytes of it, at goes from 34 to 67, where the suite length is
    // read.
    at += 1 + uint8_t(body[at]);
    if (body.size() < at + 2)
        return refuse(ssl_alert_illegal_parameter, "client hello");
    const size_t suites = be16(body, at);
    at += 2;
    // The extra byte is the compression count, read after the suites.
    if (suites % 2 || body.size() < at + suites + 1)
        return refuse(ssl_alert_illegal_parameter, "client hello");
    bool ours = false;
    for (size_t i = 0; i < suites; i += 2)
        ours |= be16(body, at + i) == ssl_suite;
    at += suites;
    const size_t comps = uint8_t(body[at++]);
    // The client must offer both our suite and the null compression. The length test comes first,
    // which keeps substr() within the body.
    if (body.size() < at + comps || !ours ||
        body.substr(at, comps).find('\0') == std::string_view::npos)
        return refuse(40, "no common suite"); // handshake_failure
    m_state = st_key_exchange;

    m_server_random.assign(ssl_random_bytes, '\0');
    random_bytes(m_server_random.data(), m_server_random.size());
    const dh_params& g = dh_group14();
    bytes r(g.p.num_bytes(), '\0');
    random_bytes(r.data(), r.size());
    m_y.from_bytes(r);
    bignum ys;
    if (!dh_public(g, m_y, ys))
        return refuse(ssl_alert_internal_error, "dh");
    bytes sh;
    // Explicit lengths are needed because the literals contain zero bytes. The hello carries an
    // empty session id, and the suite written here must stay the one looked for above.
    sh.append("\x03\x01", 2);
    sh.append(m_server_random);
    sh.push_back(0);
    sh.append("\x00\x3a\x00", 3);
    bytes ske;
    // The order is prime, generator, public value. No signature follows, as the exchange is
    // anonymous.
    put_value(ske, g.p.to_bytes());
    put_value(ske, g.g.to_bytes());
    put_value(ske, ys.to_bytes());
    bytes msgs;
    ssl_put_handshake(msgs, ssl_hs_server_hello, sh);
    ssl_put_handshake(msgs, ssl_hs_server_key_exchange, ske);
    ssl_put_handshake(msgs, ssl_hs_server_hello_done, {});
    emit_handshake(std::move(msgs));
}

void ssl_server::on_client_key_exchange(std::string_view body) {
    // The value must fill the body exactly: 256 bytes of it make a body of 258 that starts with 01
    // 00.
    if (body.size() < 2 || be16(body, 0) != body.size() - 2)
        return refuse(ssl_alert_illegal_parameter, "client key exchange");
    bignum yc, z;
    if (!yc.from_bytes(body.substr(2)) || !dh_agree(dh_group14(), m_y, yc, z))
        return refuse(ssl_alert_illegal_parameter, "client DH value");
    ssl_keys k;
    if (!ssl_derive_keys(z.to_bytes(), m_client_random, m_server_random, k))
        return refuse(ssl_alert_internal_error, "keys");
    m_master = std::move(k.master);
    // Both directions' keys wait here: the client's change cipher spec activates the reading side,
    // our own in on_finished() the writing side.
    m_rx_pending = std::move(k.client_write);
    m_tx_pending = std::move(k.server_write);
    m_extra = std::move(k.extra);
    m_state = st_ccs;
}

void ssl_server::on_finished(std::string_view body) {
    bytes expected = ssl_finished(m_master, true, digest_of(*m_md5), digest_of(*m_sha1));
    // The size is compared first so that CRYPTO_memcmp, whose time does not depend on the
    // contents, never reads past the body.
    if (body.size() != ssl_verify_bytes ||
        CRYPTO_memcmp(expected.data(), body.data(), ssl_verify_bytes) != 0)
        return refuse(ssl_alert_decrypt_error, "client finished");
    // record() left the client's Finished out of the hashes. It is added now because the server's
    // verify data must cover it.
    bytes fin;
    ssl_put_handshake(fin, ssl_hs_finished, body);
    m_md5->update(fin);
    m_sha1->update(fin);
    emit(ssl_ct_change_cipher_spec, "\x01");
    // Set between the two emits: the change cipher spec goes out in the clear, the Finished
    // sealed.
    m_tx = std::move(m_tx_pending);
    bytes verify = ssl_finished(m_master, false, digest_of(*m_md5), digest_of(*m_sha1));
    if (m_opt.corrupt_finished)
        verify[5] ^= 0x20;
    bytes msg;
    ssl_put_handshake(msg, ssl_hs_finished, verify);
    emit_handshake(std::move(msg));
    // Taken after our Finished is emitted, so both Finished records count. The reset then keeps
    // application data out of the hash.
    m_traffic_digest = digest_of(*m_traffic);
    m_traffic.reset();
    m_state = st_open;
}

} // namespace tv::med
